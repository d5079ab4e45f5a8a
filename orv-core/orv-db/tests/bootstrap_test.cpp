#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "orv_db/bootstrap.hpp"
#include "orv_test/log.hpp"
#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"

namespace bootstrap_test {

namespace {

const std::string oracle = std::string(ORV_SOURCE_DIR) + "/orv-core/orv-entity/tests/sqlite_oracle.py";

// "level|target|message" lines of the database target.
struct Capture : orv_test::LogCapture {
  Capture() : LogCapture("orv_db", spdlog::level::trace, "%l|%n|%v") {}
};

std::vector<std::string> expected_tables() {
  std::vector<std::string> out;
  for (const char* t : {"app_settings", "layout", "log_event", "pid", "recipe", "recordable", "setup",
                        "user", "user_permissions", "user_settings"})
    out.push_back(std::string("info|orv_db|Created or verified table: ") + t);
  return out;
}

const char* const indexes[] = {"idx-recordable-device_id", "idx-recordable-user_id",
                               "idx-recordable-name", "idx-recordable-timestamp"};

}  // namespace

TEST(Bootstrap, FirstStartThenLaterStarts) {
  orv_test::TempDir dir;
  const auto path = dir.path / "root" / "local" / "app.db";
  {
    Capture c;
    ASSERT_TRUE(orv_db::create_or_migrate(path));
    std::vector<std::string> want = {"info|orv_db|Database not found...creating empty file."};
    for (auto& t : expected_tables()) want.push_back(t);
    for (const char* i : indexes)
      want.push_back(std::string("info|orv_db|Created index ") + i + " on table recordable");
    EXPECT_EQ(c.lines(), want);
  }
  EXPECT_EQ(orv_test::run_python(oracle, "schema " + orv_test::quote(path) + " indexes"), "schema ok\n");
  // No write-ahead files beside the database.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));

  for (int start = 0; start < 2; ++start) {
    Capture c;
    ASSERT_TRUE(orv_db::create_or_migrate(path));
    auto want = expected_tables();
    ASSERT_EQ(c.lines().size(), want.size() + 4);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c.lines().begin()));
    for (std::size_t i = 0; i < 4; ++i) {
      const auto l = c.lines()[want.size() + i];
      EXPECT_EQ(l.rfind("warning|orv_db|Error creating index: ", 0), 0u) << l;
      EXPECT_NE(l.find(std::string(indexes[i]) + " already exists"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(orv_test::run_python(oracle, "schema " + orv_test::quote(path) + " indexes"), "schema ok\n");
}

TEST(Bootstrap, FileFromBeforeTheAddedColumnGainsIt) {
  orv_test::TempDir dir;
  const auto path = dir.path / "app.db";
  ASSERT_EQ(orv_test::run_python(oracle, "make_old " + orv_test::quote(path)), "made\n");
  Capture c;
  ASSERT_TRUE(orv_db::create_or_migrate(path));
  EXPECT_EQ(c.lines().front(), "info|orv_db|Created or verified table: app_settings");
  EXPECT_EQ(orv_test::run_python(oracle, "columns " + orv_test::quote(path) + " app_settings"),
            "id,registration_code,cycle_registration_code,password_expiration_days,"
            "allowed_failed_login_attempts,failed_login_lockout_min,log_file_purge_days,"
            "time_sync_address\n");
  EXPECT_EQ(orv_test::run_python(oracle, "sql " + orv_test::quote(path) +
                                             " 'SELECT registration_code, time_sync_address FROM app_settings'"),
            "old|\n");
}

TEST(Bootstrap, ZeroByteFileCountsAsPresent) {
  orv_test::TempDir dir;
  const auto path = dir.path / "app.db";
  std::ofstream(path).close();
  Capture c;
  ASSERT_TRUE(orv_db::create_or_migrate(path));
  EXPECT_EQ(c.lines().front(), "info|orv_db|Created or verified table: app_settings");
  EXPECT_EQ(c.lines().size(), 14u);
}

TEST(Bootstrap, UncreatableFileStopsBeforeConnecting) {
  orv_test::TempDir dir;
  std::ofstream(dir.path / "plain").close();  // a file where a folder must go
  Capture c;
  const auto path = dir.path / "plain" / "local" / "app.db";
  auto r = orv_db::create_or_migrate(path);
  ASSERT_FALSE(r);
  ASSERT_EQ(c.lines().size(), 2u);
  const auto l = c.lines()[1];
  EXPECT_EQ(l.rfind("error|orv_db|Error creating database: Os { code: 20", 0), 0u) << l;
  EXPECT_EQ(l.back(), '.');
  // Start-up ends there, as for a failed connection.
  EXPECT_EQ(r.error().text.rfind("Os { code: 20", 0), 0u) << r.error().text;
}

TEST(Bootstrap, FailingStatementsAreLoggedAndTheRestAttempted) {
  orv_test::TempDir dir;
  const auto path = dir.path / "app.db";
  std::ofstream(path) << "this is not a database file, just text that fills the header";
  Capture c;
  ASSERT_TRUE(orv_db::create_or_migrate(path));
  ASSERT_EQ(c.lines().size(), 14u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(c.lines()[i].rfind("error|orv_db|Error: ", 0), 0u) << c.lines()[i];
  for (std::size_t i = 10; i < 14; ++i) EXPECT_EQ(c.lines()[i].rfind("warning|orv_db|Error creating index: ", 0), 0u);
}

TEST(Bootstrap, ConnectionFailureEndsStartUp) {
  orv_test::TempDir dir;
  const auto path = dir.path / "app.db";
  std::filesystem::create_directory(path);  // present, but no file to open
  auto r = orv_db::create_or_migrate(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, orv_entity::DbErr::Kind::Conn);
}

}  // namespace bootstrap_test
