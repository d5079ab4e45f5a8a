/*
 * These tests make account changes in a temporary database and compare both the stored row and the
 * audit events handed to a job queue. Queued runs a real queue whose handler only records
 * payloads; fn() passes that queue to the function under test, and drained() stops it and returns
 * what was recorded. A Queued therefore yields its events once and from then on acts as a stopped
 * queue, which the last test uses on purpose. The order checked throughout is row first, event
 * second.
 */
#include <cstdlib>
#include <sstream>

#include "orv_test/db.hpp"
#include "orv_test/log.hpp"
#include "orv_app_lib/db/info.hpp"
#include "orv_entity/crud.hpp"
#include "orv_util/password.hpp"

namespace info_test {

using namespace orv_app_lib::db;
using user::info::UserInfo;

namespace {
// A queue with one worker that keeps the payloads of "LogEventJob" in order.
struct Queued {
  std::vector<std::string> payloads;
  std::shared_ptr<orv_app_lib::jobs::Queue> queue = std::make_shared<orv_app_lib::jobs::Queue>();
  // The handler captures this and appends to payloads from the worker thread, so a Queued must
  // stay at its address while the queue runs. A second worker could swap neighbouring events and
  // break the ordered comparisons.
  Queued() {
    orv_app_lib::jobs::WorkerConfig config;
    config.register_job(
        std::string(orv_app_lib::jobs::kLogEventJob), "default",
        [this](std::string_view arg, const auto&, const auto&) -> orv_app_lib::jobs::JobStatus {
          payloads.emplace_back(arg);
          return orv_util::Ok{};
        },
        1);
    queue->start(std::move(config), orv_app_lib::jobs::JobState::make("test", std::nullopt));
  }
  std::optional<user::info::QueueHandle> fn() { return queue; }
  // Stopping comes first because payloads has no lock: once the queue has stopped, the queued
  // events have been recorded and the worker no longer writes.
  const std::vector<std::string>& drained() {
    queue->stop();
    return payloads;
  }
};
}  // namespace

TEST(AccountChanges, EventsAndSlotsInOrder) {
  orv_test::Db d;
  ASSERT_TRUE(
      d.db.execute("INSERT INTO user (id, username, locked, role, failed_login_count, failed_login_lockout_start) "
                   "VALUES (3, 'ann', 0, 1, 4, '2024-01-01T00:00:00+00:00'), (1, 'admin', 0, 2, 0, NULL)"));
  // The cases share the two rows and run in sequence, so each starts from what the one before it
  // stored. The second sets locked on an account the first already locked, and so expects no
  // event.
  struct Case {
    std::int32_t id;
    UserInfo info;
    std::vector<std::string> events;
    // The fields are joined by a bar, and NULL prints as nothing: "0|2|0|1|" ends in a bar because
    // account 1 never had a granted value.
    const char* row;  // locked|role|count|lockout start IS NULL|granted
  } cases[] = {
      {3,
       {.locked = true, .password_update_requested = true, .password_update_granted = true, .role = 2},
       {R"({"User":{"detail":"account locked state changed from unlocked  to locked","kind":"AccountLocked","user_id":3}})",
        R"({"User":{"detail":null,"kind":"PasswordUpdateRequested","user_id":3}})",
        R"({"User":{"detail":null,"kind":"PasswordUpdateGranted","user_id":3}})",
        R"({"User":{"detail":"changed role from from standard user  to admin","kind":"ChangedRole","user_id":3}})"},
       "1|2|4|0|1"},
      {3, {.locked = true}, {}, "1|2|4|0|1"},
      {3,
       {.password_update_granted = false, .role = 3},
       {R"({"User":{"detail":null,"kind":"PasswordUpdateRevoked","user_id":3}})",
        R"({"User":{"detail":"changed role from from admin to standard user ","kind":"ChangedRole","user_id":3}})"},
       "1|3|4|0|0"},
      {3, {.failed_login_count = 5}, {}, "1|3|4|0|0"},
      {3, {.failed_login_count = 0}, {}, "1|3|0|1|0"},
      {1, {.role = 1}, {}, "0|2|0|1|"},  // reserved accounts keep their role
  };
  for (const auto& c : cases) {
    // A new queue for each case, since drained() ends the old one and its payloads would carry
    // over.
    Queued q;
    auto r = user::info::update_user(d.db, c.info, c.id, q.fn());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(q.drained(), c.events);
    EXPECT_EQ(d.sql("SELECT locked, role, failed_login_count, failed_login_lockout_start IS NULL, "
                    "password_update_granted FROM user WHERE id = " +
                    std::to_string(c.id)),
              std::string(c.row) + "\n");
  }
  // Even a change with no fields set needs an existing account, so the unknown id is an error and
  // not a silent success.
  auto missing = user::info::update_user(d.db, {}, 77, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(db_err(missing.error())->text, "user with id 77 not found");
}

TEST(AccountChanges, NewPasswordsAndTheAdminReset) {
  orv_test::Db d;
  // One queue serves both resets below, so the single event found at the end also shows that the
  // failed first reset queued none.
  Queued q;
  ::setenv("RESERVED_ACCOUNT_PASSWORD", "Info-admin-1", 1);
  const auto file = d.dir.path / "local" / "reserved-password";
  auto none = user::info::reset_admin_password(d.db, file, q.fn());
  ASSERT_FALSE(none);
  EXPECT_EQ(db_err(none.error())->text, "user with username 'admin' not found");
  ASSERT_TRUE(
      d.db.execute("INSERT INTO user (id, username, password_update_requested, password_update_granted, "
                   "failed_login_count) VALUES (1, 'admin', 1, 1, 2)"));
  auto r = user::info::reset_admin_password(d.db, file, q.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(q.drained(), std::vector<std::string>{R"({"User":{"detail":null,"kind":"ChangedPassword","user_id":1}})"});
  // The reset clears both password update flags and sets the time of the change, but leaves the
  // failed login count at 2.
  EXPECT_EQ(d.sql("SELECT password_update_requested, password_update_granted, failed_login_count, "
                  "password_last_updated IS NOT NULL FROM user"),
            "0|0|2|1\n");
  EXPECT_TRUE(*orv_util::password::check_password("Info-admin-1", *r->password_hash));
  // With the password taken from the environment, no password file is left behind.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(AccountChanges, StoredFirstThenAudited) {
  orv_test::Db d;
  ASSERT_TRUE(d.db.execute("INSERT INTO user (id, username, locked, role) VALUES (3, 'ann', 0, 1)"));
  // Capturing starts before the failing updates, so the exact text compared at the end also proves
  // that those logged nothing here.
  orv_test::LogCapture log("orv_app_lib::db");

  // A failed update queues nothing.
  ASSERT_TRUE(d.db.execute("CREATE TRIGGER frozen BEFORE UPDATE ON user BEGIN SELECT RAISE(ABORT, 'no'); END"));
  {
    Queued q;
    EXPECT_FALSE(user::info::update_user(d.db, {.locked = true}, 3, q.fn()));
    EXPECT_FALSE(user::info::update_user_password(d.db, "ann", "Fresh-2pw", q.fn()));
    EXPECT_TRUE(q.drained().empty());
  }
  ASSERT_TRUE(d.db.execute("DROP TRIGGER frozen"));

  // A stopped queue, or none: the change is stored and reported, the event logged as lost.
  Queued stopped;
  // Called only to stop the queue; fn() still hands it out afterwards, but it takes no more jobs.
  stopped.drained();
  auto locked = user::info::update_user(d.db, {.locked = true}, 3, stopped.fn());
  ASSERT_TRUE(locked) << locked.error().debug();
  EXPECT_EQ(locked->locked, true);
  auto pw = user::info::update_user_password(d.db, "ann", "Fresh-2pw", stopped.fn());
  ASSERT_TRUE(pw) << pw.error().debug();
  // Having no queue at all is reported with the same log line as a stopped one.
  auto role = user::info::update_user(d.db, {.role = 2}, 3, std::nullopt);
  ASSERT_TRUE(role);
  EXPECT_EQ(d.sql("SELECT locked, role, password_hash IS NOT NULL FROM user"), "1|2|1\n");
  EXPECT_TRUE(*orv_util::password::check_password("Fresh-2pw", *pw->password_hash));
  EXPECT_EQ(log.text(),
            "error Audit event lost (job queue stopped): AccountLocked of account 3\n"
            "error Audit event lost (job queue stopped): ChangedPassword of account 3\n"
            "error Audit event lost (job queue stopped): ChangedRole of account 3\n");
  // A lost event is only logged; it is not written to the table by another way.
  EXPECT_EQ(d.sql("SELECT count(*) FROM log_event"), "0\n");
}

}  // namespace info_test
