/*
 * Opens a migrated database file for a test inside the process, and queries the same file from a
 * separate Python process.
 */
#include "orv_test/db.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "orv_db/bootstrap.hpp"
#include "orv_test/python.hpp"
#include "orv_util/log.hpp"
#include "orv_util/testing/password_cost.hpp"

namespace orv_test {

void fast_password_hashes() { orv_util::password::testing::set_hash_iterations(1); }

orv_entity::DatabaseConnection Db::open(const std::filesystem::path& p) {
  fast_password_hashes();
  orv_util::log::logger("orv_db")->set_level(spdlog::level::off);  // quiet bootstrap
  EXPECT_TRUE(orv_db::create_or_migrate(p));
  auto c = orv_entity::DatabaseConnection::connect(p.string(), 4);
  EXPECT_TRUE(c.has_value());
  return std::move(c).value();
}

std::string Db::sql(const std::string& statement) const {
  // The shell still expands `$` and backticks inside the double quotes, so text literals in the
  // SQL take single quotes.
  return run_python(ORV_SQLITE_ORACLE, "sql " + quote(path) + " \"" + statement + "\"");
}

}  // namespace orv_test
