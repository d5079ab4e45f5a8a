/*
 * Runs orv_db::create_or_migrate on real files and judges each start by its result or error text,
 * by the log lines caught while a Capture lives, and by the file left behind. That file is read as
 * raw bytes, by its mode bits, or through a Python script that opens it independently of the C++
 * code. Each test works in its own TempDir, so no database carries over to another test. A Capture
 * has to exist before the start whose lines it should hold, and a mode or byte baseline is taken
 * after the file has been prepared.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "orv_db/bootstrap.hpp"
#include "orv_entity/db.hpp"
#include "orv_test/log.hpp"
#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"

namespace bootstrap_test {

namespace {

// The first word handed to the script picks its job: schema, make_old, columns, sql or script. The
// printed answer is compared whole, including the final newline.
const std::string oracle = std::string(ORV_SOURCE_DIR) + "/orv-core/orv-entity/tests/sqlite_oracle.py";

// "level|target|message" lines of the database target.
struct Capture : orv_test::LogCapture {
  // Trace level lets every severity through, so tests that compare the full list of lines also
  // notice an unexpected one.
  Capture() : LogCapture("orv_db", spdlog::level::trace, "%l|%n|%v") {}
};

// The same ten lines are expected whether a table was just made or already there, so first and
// later starts share this list. The order matters, as callers compare by position.
std::vector<std::string> expected_tables() {
  std::vector<std::string> out;
  for (const char* t : {"app_settings", "layout", "log_event", "pid", "recipe", "recordable", "setup", "user",
                        "user_permissions", "user_settings"})
    out.push_back(std::string("info|orv_db|Created or verified table: ") + t);
  return out;
}

// Listed in the order a start handles them; the tests match the log lines to this array by
// position.
const char* const indexes[] = {"idx-recordable-device_id", "idx-recordable-user_id", "idx-recordable-name",
                               "idx-recordable-timestamp"};

// Binary mode keeps the bytes untranslated for before-and-after comparisons. A file that cannot be
// opened gives an empty string, not a failure.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// lstat looks at a link itself and not at its target. The mask drops the file type but keeps
// setuid, setgid and sticky beside the nine permission bits. If lstat fails, the zeroed struct
// makes the result 0 and the test goes on.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file of an earlier start that already has the mode a start leaves.
void owner_only(const std::filesystem::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }

}  // namespace

// Made for the owner alone whatever the umask; SQLite's journal takes the
// file's mode. Found open to others, only the others' bits go, each change
// logged, and the group keeps its bits.
TEST(Bootstrap, FolderAndFilesOnlyTheOwnerReads) {
  orv_test::TempDir dir;
  const auto local = dir.path / "root" / "local";
  const auto path = local / "app.db";
  const auto journal = path.string() + "-journal";
  // With an empty umask nothing is masked off, so 0700 and 0600 can only come from modes the start
  // asks for itself. The old mask is put back before the first ASSERT, which could return early
  // and leave it changed for later tests.
  const mode_t saved = ::umask(0);
  auto made = orv_db::create_or_migrate(path);
  ::umask(saved);
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(local), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  {
    auto db = orv_entity::DatabaseConnection::connect(path.string(), 1);
    ASSERT_TRUE(db);
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->db().execute("INSERT INTO recordable (name) VALUES ('a')"));
    // SQLite keeps its rollback journal on disk while a write transaction is open, so the mode is
    // read after the insert and before `tx` goes.
    EXPECT_EQ(mode_of(journal), 0600u);
  }

  // An empty journal holds nothing to roll back, yet gives the next start a third path to narrow.
  std::ofstream(journal).close();
  // Only the last octal digit should fall to 0: 0666 becomes 0660, with the group's 6 kept. The
  // modes are set by chmod because it ignores the umask.
  const std::pair<std::string, mode_t> opened[] = {{local.string(), 0755}, {path.string(), 0644}, {journal, 0666}};
  for (const auto& [p, mode] : opened) ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  {
    Capture c;
    ASSERT_TRUE(orv_db::create_or_migrate(path));
    const auto lines = c.lines();
    ASSERT_GE(lines.size(), 3u);
    // Narrowing is logged ahead of any table line, in the order folder, database, journal. The
    // size check above keeps begin() + 3 inside the vector.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{
                  "info|orv_db|Narrowed permissions of " + local.string() + " from 0755 to 0750",
                  "info|orv_db|Narrowed permissions of " + path.string() + " from 0644 to 0640",
                  "info|orv_db|Narrowed permissions of " + journal + " from 0666 to 0660",
              }));
  }
  EXPECT_EQ(mode_of(local), 0750u);
  EXPECT_EQ(mode_of(path), 0640u);
  // The modes are now free of bits for others, so a repeat start has nothing to narrow. Only that
  // word is searched for, since table and index lines still appear.
  Capture again;
  ASSERT_TRUE(orv_db::create_or_migrate(path));
  for (const auto& l : again.lines()) EXPECT_EQ(l.find("Narrowed"), std::string::npos) << l;
}

// A first start logs 1 + 10 + 4 = 15 lines: the missing file, the tables, the indexes. Later
// starts log 14, with the four index lines turned into warnings.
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

  // Two rounds show that a start on an existing database can be repeated with the same outcome.
  // Index creation failing on a present index is a warning only, so the start still succeeds.
  for (int start = 0; start < 2; ++start) {
    Capture c;
    ASSERT_TRUE(orv_db::create_or_migrate(path));
    auto want = expected_tables();
    // Exactly 10 + 4 lines; as an ASSERT it also guards the indexing and the std::equal below
    // against a shorter log.
    ASSERT_EQ(c.lines().size(), want.size() + 4);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c.lines().begin()));
    for (std::size_t i = 0; i < 4; ++i) {
      const auto l = c.lines()[want.size() + i];
      // rfind with position 0 can match only at the very start, so a result of 0 means the line
      // has this prefix.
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
  // Without this a "Narrowed permissions" line could come first and break the check on the front
  // line.
  owner_only(path);
  Capture c;
  ASSERT_TRUE(orv_db::create_or_migrate(path));
  EXPECT_EQ(c.lines().front(), "info|orv_db|Created or verified table: app_settings");
  // The added column stands last, where SQLite's ALTER TABLE puts a new one.
  EXPECT_EQ(orv_test::run_python(oracle, "columns " + orv_test::quote(path) + " app_settings"),
            "id,registration_code,cycle_registration_code,password_expiration_days,"
            "allowed_failed_login_attempts,failed_login_lockout_min,log_file_purge_days,"
            "time_sync_address\n");
  // The existing row survives the change: its old code is still there, and nothing is printed
  // after the bar for the new column.
  EXPECT_EQ(orv_test::run_python(oracle, "sql " + orv_test::quote(path) +
                                             " 'SELECT registration_code, time_sync_address FROM app_settings'"),
            "old|\n");
}

// SQLite takes a zero-length file for an empty database, so everything is created in it. The
// "Database not found" line is absent, which leaves 10 + 4 = 14 lines instead of 15.
TEST(Bootstrap, ZeroByteFileCountsAsPresent) {
  orv_test::TempDir dir;
  const auto path = dir.path / "app.db";
  std::ofstream(path).close();
  owner_only(path);
  Capture c;
  ASSERT_TRUE(orv_db::create_or_migrate(path));
  EXPECT_EQ(c.lines().front(), "info|orv_db|Created or verified table: app_settings");
  EXPECT_EQ(c.lines().size(), 14u);
}

TEST(Bootstrap, UncreatableFileEndsTheStart) {
  orv_test::TempDir dir;
  std::ofstream(dir.path / "plain").close();  // a file where a folder must go
  const auto path = dir.path / "plain" / "local" / "app.db";
  auto r = orv_db::create_or_migrate(path);
  ASSERT_FALSE(r);
  // Code 20 is ENOTDIR on Linux, raised because a parent in the path is a regular file. The
  // system's wording after it is not compared, only the closing full stop.
  const std::string want = "Error creating database: " + path.string() + ": Os { code: 20";
  EXPECT_EQ(r.error().rfind(want, 0), 0u) << r.error();
  EXPECT_EQ(r.error().back(), '.');
}

// Not a database, or a damaged one: the start ends naming the file, whose
// bytes stay as they were, and no table is said to be made.
TEST(Bootstrap, FileThatIsNoDatabaseEndsTheStartUnchanged) {
  orv_test::TempDir dir;
  const auto path = dir.path / "app.db";
  const std::string text = "this is not a database file, just text that fills the header";
  std::ofstream(path) << text;
  owner_only(path);
  Capture c;
  auto r = orv_db::create_or_migrate(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unable to use the database " + path.string() + ": file is not a database");
  // Both the table lines and the index lines of a successful start contain "Created", so this one
  // word rules out both.
  for (const auto& l : c.lines()) EXPECT_EQ(l.find("Created"), std::string::npos) << l;
  EXPECT_EQ(read_all(path), text);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
}

// Another program's SQLite file ends the start with its bytes as they were;
// a file holding some of the server's tables (a first start cut short) is
// completed.
TEST(Bootstrap, ForeignFileEndsTheStartUnchangedAndAPartOneIsCompleted) {
  // `statements` is null for the two cases that begin from a whole first start; `refusal` is the
  // part of the error after the path.
  struct Case {
    const char* name;
    const char* statements;
    const char* refusal;  // null: completed
  };
  const Case cases[] = {
      {"another program's table", "CREATE TABLE notes (id integer PRIMARY KEY, body text);",
       "the file is not the server's: it holds the table notes"},
      {"a table of the server's with other columns", "CREATE TABLE user (uid integer PRIMARY KEY, login text);",
       "the file is not the server's: its table user has other columns"},
      {"a table of the server's with a column more",
       "CREATE TABLE pid (id integer PRIMARY KEY, user_id integer, name text, extra text);",
       "the file is not the server's: its table pid has other columns"},
      {"the server's tables and one more", nullptr, "the file is not the server's: it holds the table notes"},
      {"some of the server's tables", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    orv_test::TempDir dir;
    const auto path = dir.path / "app.db";
    const std::string name(c.name);
    // These strings must equal the names in `cases`. A case renamed in one place only would fall
    // to the other branch with null `statements`.
    if (name == "the server's tables and one more" || name == "some of the server's tables") {
      // A whole first start, then one table more or one table fewer.
      ASSERT_TRUE(orv_db::create_or_migrate(path));
      // Copied before the change, as the reference for the columns of the table that is dropped
      // and made again.
      std::filesystem::copy_file(path, dir.path / "whole.db");
      // Dropping recordable takes its indexes along, so the completing start has tables and
      // indexes to make again.
      const char* change = c.refusal ? "CREATE TABLE notes (id integer);" : "DROP TABLE recordable; DROP TABLE pid;";
      ASSERT_EQ(orv_test::run_python(oracle, "script " + orv_test::quote(path) + " " + orv_test::quote(change)),
                "done\n");
    } else {
      ASSERT_EQ(orv_test::run_python(oracle, "script " + orv_test::quote(path) + " " + orv_test::quote(c.statements)),
                "done\n");
    }
    owner_only(path);
    // Taken after the script has altered the file, so a later difference can only come from the
    // start under test.
    const std::string before = read_all(path);
    Capture log;
    auto r = orv_db::create_or_migrate(path);
    if (!c.refusal) {
      ASSERT_TRUE(r) << name << ": " << r.error();
      EXPECT_EQ(
          orv_test::run_python(oracle, "sql " + orv_test::quote(path) +
                                           " \"SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name\""),
          "app_settings\nlayout\nlog_event\npid\nrecipe\nrecordable\nsetup\nuser\nuser_permissions\nuser_settings\n")
          << name;
      // Comparing with the untouched copy checks the re-made table without spelling out its
      // columns here.
      EXPECT_EQ(orv_test::run_python(oracle, "columns " + orv_test::quote(path) + " pid"),
                orv_test::run_python(oracle, "columns " + orv_test::quote(dir.path / "whole.db") + " pid"))
          << name;
      continue;
    }
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Unable to use the database " + path.string() + ": " + c.refusal) << name;
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("Created"), std::string::npos) << name << ": " << l;
    EXPECT_EQ(read_all(path), before) << name;
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal")) << name;
  }
}

TEST(Bootstrap, DatabaseCutToHalfEndsTheStartUnchanged) {
  orv_test::TempDir dir;
  const auto path = dir.path / "app.db";
  ASSERT_TRUE(orv_db::create_or_migrate(path));
  const std::string whole = read_all(path);
  // Half of more than 8192 bytes is over 4096, so the cut file keeps its SQLite header and the
  // damage lies in the missing tail.
  ASSERT_GT(whole.size(), 8192u);
  std::filesystem::resize_file(path, whole.size() / 2);
  const std::string half = read_all(path);
  auto r = orv_db::create_or_migrate(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Unable to use the database " + path.string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(read_all(path), half);
}

// A folder at the path counts as present, so creation is skipped and the failure comes from
// connecting, with its own message.
TEST(Bootstrap, ConnectionFailureEndsTheStart) {
  orv_test::TempDir dir;
  const auto path = dir.path / "app.db";
  std::filesystem::create_directory(path);  // present, but no file to open
  auto r = orv_db::create_or_migrate(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Unable to connect to database! " + path.string() + ": ", 0), 0u) << r.error();
}

// Another process's lock is waited for, said once; past the wait the start
// ends, and a lock that goes in time lets the start on.
TEST(Bootstrap, LockHeldElsewhereIsWaitedForThenEndsTheStart) {
  orv_test::TempDir dir;
  const auto path = dir.path / "app.db";
  ASSERT_TRUE(orv_db::create_or_migrate(path));
  auto other = orv_entity::DatabaseConnection::connect(path.string(), 1);
  ASSERT_TRUE(other);
  auto held = other->begin();
  ASSERT_TRUE(held);
  // The write makes this connection hold SQLite's lock until the transaction ends, so `held` must
  // stay open across both refused starts.
  ASSERT_TRUE(held->db().execute("INSERT INTO recordable (name) VALUES ('held')"));
  const std::string bytes = read_all(path);
  {
    Capture c;
    orv_db::BootstrapOptions options;
    options.lock_wait = std::chrono::milliseconds(400);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = orv_db::create_or_migrate(path, options);
    ASSERT_FALSE(r);
    // The bound is 50 ms under the 400 ms asked for, to allow for coarse timing; no upper bound is
    // checked.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));
    EXPECT_EQ(r.error(), "Unable to use the database " + path.string() + ": database is locked by another process");
    // The whole log is this one line, so the wait is announced once and no table is touched before
    // the lock is gained.
    EXPECT_EQ(c.lines(), (std::vector<std::string>{"warning|orv_db|Waiting for the database " + path.string() +
                                                   ": locked by another process"}));
    EXPECT_EQ(read_all(path), bytes);
  }
  {
    // A stop asked while waiting ends the wait at once.
    orv_db::BootstrapOptions options;
    options.stop = [] { return true; };
    auto r = orv_db::create_or_migrate(path, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unable to use the database " + path.string() + ": the start was stopped");
  }
  // The commit comes after 300 ms while the main thread is already waiting with default options,
  // so this passes only if the default wait is longer than that.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(held->commit());
  });
  auto r = orv_db::create_or_migrate(path);
  // The thread uses `held` by reference and must finish before it goes out of scope; destroying an
  // unjoined std::thread would end the program.
  release.join();
  EXPECT_TRUE(r) << r.error();
}

}  // namespace bootstrap_test
