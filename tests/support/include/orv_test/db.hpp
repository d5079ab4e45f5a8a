#pragma once
// A scratch database: a fresh file with the schema in a temporary folder, and
// a pool on it. Password hashes made while one exists are cheap (see
// fast_password_hashes).

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "orv_entity/db.hpp"
#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"

namespace orv_test {

// Lowers the cost of newly made password hashes for the rest of the test
// program; the fixtures call it, and tests of the cost itself never do.
void fast_password_hashes();

struct Db {
  TempDir dir{"orv-db"};
  std::filesystem::path path = dir.path / "local" / "app.db";
  orv_entity::DatabaseConnection db = open(path);

  // Creates or migrates the schema at `p` (quietly) and connects a pool of 4.
  static orv_entity::DatabaseConnection open(const std::filesystem::path& p);
  // The statement's rows as the sqlite3 oracle prints them.
  std::string sql(const std::string& statement) const;
};

}  // namespace orv_test
