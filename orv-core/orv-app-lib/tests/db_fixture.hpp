/*
 * Gives tests a migrated SQLite file in a temporary directory, a connection pool on it and a way
 * to run SQL from outside that pool.
 */
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "../../orv-entity/tests/test_support.hpp"
#include "orv_db/bootstrap.hpp"
#include "orv_entity/db.hpp"

namespace orv_test {

// A fresh database file with the schema, and a pool on it.
struct Db {
  // Member order matters: the path comes from the directory and the pool from the path, and
  // destruction in reverse closes the pool before the directory goes.
  TempDir dir;
  std::filesystem::path path = dir.path() / "local" / "app.db";
  orv_entity::DatabaseConnection db = open(path);

  static orv_entity::DatabaseConnection open(const std::filesystem::path& p) {
    // Registering a logger name twice throws in spdlog, so only the first fixture in a process
    // registers it.
    if (!spdlog::get("orv_db")) {  // quiet bootstrap
      auto l = std::make_shared<spdlog::logger>("orv_db");
      l->set_level(spdlog::level::off);
      spdlog::register_logger(l);
    }
    EXPECT_TRUE(orv_db::create_or_migrate(p));
    auto c = orv_entity::DatabaseConnection::connect(p.string(), 4);
    EXPECT_TRUE(c.has_value());
    return std::move(c).value();
  }
  std::string sql(const std::string& statement) const {
    // The statement is put between double quotes on a command line, so text values inside it need
    // single quotes.
    return run_python(std::string(ORV_SOURCE_DIR) + "/orv-core/orv-entity/tests/sqlite_oracle.py",
                      "sql " + quote(path) + " \"" + statement + "\"");
  }
};

}  // namespace orv_test
