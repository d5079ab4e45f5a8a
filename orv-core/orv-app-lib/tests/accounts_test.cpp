/*
 * Exercises login policy, registration, reserved accounts, new passwords and rows made on first
 * use, against databases created for the tests. A test drives the library calls and then compares
 * their results with what they left behind: table rows, the event log, logger output and password
 * files. Several tests set or clear environment variables that the library reads, so those lines
 * must stay ahead of the calls that depend on them. The concurrent tests release or start their
 * threads together and then check that exactly one row, or the exact number of attempts, came
 * through.
 */
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "orv_test/db.hpp"
#include "orv_test/log.hpp"
#include "orv_util/testing/password_cost.hpp"
#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/auth.hpp"
#include "orv_app_lib/db/info.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_entity/crud.hpp"
#include "orv_util/password.hpp"

namespace accounts_test {

using namespace orv_app_lib::db;
using namespace std::chrono;
using orv_entity::Timestamp;
namespace auth = orv_app_lib::db::user::auth;

namespace {

// Uses EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. A
// failure is reported and gives id 0.
std::int32_t add_account(const orv_entity::DatabaseConnection& db, const std::string& name, const std::string& pw) {
  auto r = user::create_new_user(db, name, pw);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r ? r->id : 0;
}

// 0 means either success or an error without a code, so it proves nothing by itself; the tests
// compare with nonzero codes and check success separately.
std::uint16_t code_of(const OpResult<auth::LoginResult>& r) {
  return !r && r.error().code() ? static_cast<std::uint16_t>(*r.error().code()) : 0;
}

}  // namespace

TEST(LoginPolicy, VerdictsAtTheEdges) {
  // A fixed time in place of the current one lets the cases sit one nanosecond to either side of a
  // limit.
  const Timestamp t0 = Timestamp{sys_days{year{2023} / 3 / 1}} + hours{10};
  auto policy = orv_entity::app_settings::new_cfr21();
  orv_entity::user::Model a;
  a.failed_login_lockout_start = t0;
  a.password_last_updated = t0;
  // The window is five minutes and half open: 4 min 59 s after the start is refused, 5 min exactly
  // is allowed. It is mirrored for a start in the future, where 5 min ahead is allowed and one
  // nanosecond less is refused.
  struct Case {
    nanoseconds after;
    bool can_login;
  } lockout[] = {{minutes{4} + seconds{59}, false},
                 {minutes{5}, true},
                 {minutes{5} - nanoseconds{1}, false},
                 {-minutes{1}, false},
                 {hours{1}, true},
                 // a start in the future (clock set back) refuses for a window from it too
                 {-minutes{5} + nanoseconds{1}, false},
                 {-minutes{5}, true},
                 {-hours{1}, true}};
  for (const auto& c : lockout)
    EXPECT_EQ(auth::user_can_login(a, policy, t0 + c.after).flag, c.can_login) << c.after.count();
  // The full verdict is compared once, so that the error that goes with a refusal is covered as
  // well as the flag.
  EXPECT_EQ(auth::user_can_login(a, policy, t0), (auth::Verdict{false, ResponseError::UserAccountLocked}));

  // Expiry: exactly 365 days later still valid, one nanosecond after expired.
  EXPECT_EQ(auth::password_has_expired(a, policy, t0 + days{365}), (auth::Verdict{false, std::nullopt}));
  EXPECT_EQ(auth::password_has_expired(a, policy, t0 + days{365} + nanoseconds{1}),
            (auth::Verdict{true, ResponseError::PasswordExpired}));

  // With both limits unset, even the very moment of the lockout start lets the account in, and no
  // age expires the password.
  auto open = policy;
  open.failed_login_lockout_min.reset();
  open.password_expiration_days.reset();
  EXPECT_TRUE(auth::user_can_login(a, open, t0).flag);
  EXPECT_FALSE(auth::password_has_expired(a, open, t0 + days{50000}).flag);  // within the clock range
  // Values that do not fit a day count or minutes never fail.
  auto extreme = policy;
  // INT32_MAX minutes is about 4,083 years, more than 64 bits of nanoseconds can hold (about 292
  // years). A plain conversion would overflow, perhaps into a window already over; ten years later
  // the account must still be locked out and its password still valid.
  extreme.failed_login_lockout_min = INT32_MAX;
  extreme.password_expiration_days = INT32_MAX;
  EXPECT_FALSE(auth::user_can_login(a, extreme, t0 + days{3650}).flag);
  EXPECT_FALSE(auth::password_has_expired(a, extreme, t0 + days{3650}).flag);
  // The locked flag refuses without any time window, even under the open policy, and gives the
  // same error as a timed lockout.
  a.locked = true;
  EXPECT_EQ(auth::user_can_login(a, open, t0), (auth::Verdict{false, ResponseError::UserAccountLocked}));
}

TEST(LoginPolicy, WrongPasswordsStartALockoutAndARightOneResets) {
  orv_test::Db d;
  const auto id = add_account(d.db, "ann", "secret-1");
  // The fifth wrong password starts the lockout but still answers 6; code 11 first appears on the
  // call after it.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(code_of(auth::authenticate_full(d.db, "ann", "wrong")), 6) << i;
  // Inside the lockout even the right password is refused, and nothing is counted.
  EXPECT_EQ(code_of(auth::authenticate_full(d.db, "ann", "secret-1")), 11);
  EXPECT_EQ(d.sql("SELECT event, detail FROM log_event WHERE kind = 0 ORDER BY id"),
            "create account|\n"
            "failed login attempt|failed login 1 of 5 allowed attempts\n"
            "failed login attempt|failed login 2 of 5 allowed attempts\n"
            "failed login attempt|failed login 3 of 5 allowed attempts\n"
            "failed login attempt|failed login 4 of 5 allowed attempts\n"
            "allowed login attempts exceeded|failed login 5 of 5 allowed attempts\n");
  // Reaching the limit puts the count back to 0 and stores the start time, so a full set of
  // attempts is available once the window has passed.
  EXPECT_EQ(d.sql("SELECT failed_login_count, failed_login_lockout_start IS NOT NULL FROM user"), "0|1\n");

  // The window passed: two wrong, then the right one resets and records Login.
  ASSERT_TRUE(d.db.execute("UPDATE user SET failed_login_lockout_start = '2000-01-01T00:00:00+00:00'"));
  // Two failures leave a count of 2, which gives the following successful login something to
  // reset.
  EXPECT_EQ(code_of(auth::authenticate_full(d.db, "ann", "x")), 6);
  EXPECT_EQ(code_of(auth::authenticate_full(d.db, "ann", "y")), 6);
  auto ok = auth::authenticate_full(d.db, "ann", "secret-1");
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(std::get<0>(*ok).failed_login_count, 2);  // as read before the bookkeeping
  EXPECT_EQ(std::get<2>(*ok).can_modify_recipes, false);
  EXPECT_EQ(std::get<1>(*ok).user_id, id);
  // The right password brings the count to 0 and clears the old lockout start, which prints as an
  // empty column.
  EXPECT_EQ(d.sql("SELECT failed_login_count, failed_login_lockout_start FROM user"), "0|\n");
  EXPECT_EQ(d.sql("SELECT event FROM log_event ORDER BY id DESC LIMIT 1"), "login\n");

  // Expired: right password refused with 22, nothing written.
  ASSERT_TRUE(
      d.db.execute("UPDATE user SET password_last_updated = '2000-01-01T00:00:00+00:00', failed_login_count = 3"));
  // The count was set to 3 beforehand so that a reset to 0 or a step to 4 by the refused login
  // would show.
  EXPECT_EQ(code_of(auth::authenticate_full(d.db, "ann", "secret-1")), 22);
  EXPECT_EQ(d.sql("SELECT failed_login_count FROM user"), "3\n");

  // An unknown name is a database error with a text and not one of the numbered response codes.
  auto missing = auth::authenticate_full(d.db, "nobody", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(db_err(missing.error())->text, "User not found.");
}

TEST(LoginPolicy, ABurstGetsOnlyTheAttemptsLeft) {
  orv_test::Db d;
  add_account(d.db, "bob", "right-one");
  // Creating the account and these three failures write event rows 1 to 4, which is why the query
  // further down starts after id 4.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(code_of(auth::authenticate_full(d.db, "bob", "guess")), 6);
  // Two attempts left; 20 wrong guesses at once.
  std::latch start(20);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::map<std::uint16_t, int> codes;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      const auto code = code_of(auth::authenticate_full(d.db, "bob", "guess"));
      // Taken after the login has returned: the lock protects the map only and must not put the
      // logins themselves in sequence.
      std::lock_guard lk(mu);
      ++codes[code];
    });
  for (auto& t : threads) t.join();
  // Attempts 4 and 5 are judged as wrong passwords and the other 18 meet the lockout. If the count
  // were read and written back in separate unguarded steps, more than two guesses could be
  // answered with 6.
  EXPECT_EQ(codes, (std::map<std::uint16_t, int>{{6, 2}, {11, 18}}));
  EXPECT_EQ(d.sql("SELECT event, detail FROM log_event WHERE kind = 0 AND id > 4 ORDER BY id"),
            "failed login attempt|failed login 4 of 5 allowed attempts\n"
            "allowed login attempts exceeded|failed login 5 of 5 allowed attempts\n");
  // Inside the window the right password is refused too.
  EXPECT_EQ(code_of(auth::authenticate_full(d.db, "bob", "right-one")), 11);
}

TEST(LoginPolicy, UnknownNameCostsAPasswordCheck) {
  orv_test::Db d;
  // Comes before the account is added, so that the stored hash is made at the same cost as the
  // check for an unknown name.
  orv_util::password::testing::reset_hash_iterations();  // the production cost is what is compared
  add_account(d.db, "eve", "right-one");
  // The settings row has to exist first, or the UPDATE after it would match nothing and the
  // attempt limit would stay in force.
  ASSERT_TRUE(app_settings::get_or_create_app_settings(d.db));
  ASSERT_TRUE(d.db.execute("UPDATE app_settings SET allowed_failed_login_attempts = NULL"));
  // This thread's CPU time: the hash runs here, and other load on the machine
  // does not count.
  auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return nanoseconds(t.tv_sec * 1'000'000'000LL + t.tv_nsec);
  };
  // Takes the smallest of three runs, the one least disturbed by cold caches and other one-time
  // costs.
  auto fastest = [&](const char* name) {
    auto best = nanoseconds::max();
    for (int i = 0; i < 3; ++i) {
      const auto t0 = cpu_now();
      (void)auth::authenticate_full(d.db, name, "wrong");
      best = std::min(best, cpu_now() - t0);
    }
    return best;
  };
  const auto known = fastest("eve");
  // The bound below asks for more than half the known name's time. With 100 ms for the known name,
  // 51 ms passes and 49 ms fails, which leaves room for noise but not for a skipped hash.
  const auto unknown = fastest("nobody");
  // The hash dominates both; without it an unknown name answers in microseconds.
  EXPECT_GT(unknown * 2, known) << unknown.count() << " vs " << known.count();
  EXPECT_EQ(db_err(auth::authenticate_full(d.db, "nobody", "x").error())->text, "User not found.");
}

TEST(Registration, OneTransactionOneAccountPerName) {
  ::setenv("INITIAL_REGISTRATION_CODE", "kalendro", 1);
  // The variable is set before this point because the new settings row takes its registration code
  // from it.
  orv_test::Db d;
  ASSERT_TRUE(app_settings::get_or_create_app_settings(d.db));
  ASSERT_TRUE(d.db.execute("UPDATE app_settings SET cycle_registration_code = 1"));
  EXPECT_TRUE(auth::is_valid_registration_code(d.db, "kalendro"));
  // Matching is exact: a different case, a trailing space and an empty code are each refused.
  for (const char* bad : {"Kalendro", "kalendro ", ""}) EXPECT_FALSE(auth::is_valid_registration_code(d.db, bad));

  // Concurrent registrations of one name make one account.
  std::vector<std::thread> threads;
  // Atomic because the four threads add to it without a lock.
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto r = user::create_new_user(d.db, "carl", "pw");
      if (!r && r.error().code() == ResponseError::UsernameAlreadyExists) ++refused;
    });
  for (auto& t : threads) t.join();
  // One thread creates the account and the other three get UsernameAlreadyExists; another kind of
  // failure would leave this count short.
  EXPECT_EQ(refused.load(), 3);
  // The last column shows that creation and password time are one and the same value, not two
  // readings of the clock.
  EXPECT_EQ(d.sql("SELECT id, role, failed_login_count, locked, password_update_requested, "
                  "password_update_granted, email IS NULL, created_at = password_last_updated FROM user"),
            "1|1|0|0|0|0|1|1\n");
  EXPECT_EQ(d.sql("SELECT event, user_id FROM log_event"), "create account|1\n");
  const std::string code = d.sql("SELECT registration_code FROM app_settings");
  // Twelve random characters plus the newline that ends the query's output; the newline is added
  // to the allowed set below for the same reason.
  EXPECT_EQ(code.size(), 13u);
  EXPECT_EQ(code.find_first_not_of(std::string(orv_util::password::kRandomAlphabet) + "\n"), std::string::npos);
  // The registration replaced the code, so the one that opened it before no longer works.
  EXPECT_FALSE(auth::is_valid_registration_code(d.db, "kalendro"));

  // A failing step leaves nothing behind: the event insert is refused here.
  ASSERT_TRUE(d.db.execute("CREATE TRIGGER no_events BEFORE INSERT ON log_event BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto r = user::create_new_user(d.db, "dora", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpError::Kind::Database);
  // rfind with position 0 tests for a prefix: the error must name the table whose insert failed.
  EXPECT_EQ(db_err(r.error())->text.rfind("log_event: Database(Exec(", 0), 0u) << db_err(r.error())->text;
  // Only carl remains: the row for dora was undone together with the refused event.
  EXPECT_EQ(d.sql("SELECT count(*) FROM user"), "1\n");
}

// Only the stored code's bytes open registration; a wrong code is refused
// whatever its length, a NUL byte included.
TEST(Registration, CodeMatchesOnlyItsOwnBytes) {
  ::setenv("INITIAL_REGISTRATION_CODE", "kalendro", 1);
  orv_test::Db d;
  ASSERT_TRUE(app_settings::get_or_create_app_settings(d.db));
  // Strings holding a NUL are built with an explicit length. A plain literal would stop at the
  // NUL, so "kalendro\0" would turn into the right code and "kalen\0ro" into a shorter one instead
  // of a wrong code of equal length.
  struct Case {
    std::string stored;
    std::string given;
    bool opens;
  } cases[] = {
      {"kalendro", "kalendro", true},
      {"kalendro", "kalendr", false},
      {"kalendro", "kalendroo", false},
      {"kalendro", std::string("kalendro\0", 9), false},
      {"kalendro", std::string("kalen\0ro", 8), false},
      {"kalendro", std::string(1 << 20, 'k'), false},
      {"kalendro", "", false},
      {"", "", true},
      {"", "k", false},
  };
  for (const auto& c : cases) {
    const orv_entity::Value code[] = {c.stored};
    ASSERT_TRUE(d.db.execute("UPDATE app_settings SET registration_code = ?", code));
    // A failure prints the length of the given code and not its text, as one case is a mebibyte
    // long and others contain a NUL.
    EXPECT_EQ(auth::is_valid_registration_code(d.db, c.given), c.opens)
        << "'" << c.stored << "' given " << c.given.size() << " bytes";
  }
}

namespace {

// Lines of the "orv_app_lib::db" logger while it lives, as "<level> <target> <text>".
struct DbLog : orv_test::LogCapture {
  DbLog() : LogCapture("orv_app_lib::db", spdlog::level::info, "%l %n %v") {}
};

std::string password_file(const orv_test::Db& d) { return (d.dir.path / "local" / "reserved-password").string(); }
// The library calls receive only the administrator's path; the guest's file is expected beside it
// with "-guest" added, so the two helpers must stay in step.
std::string guest_file(const orv_test::Db& d) { return (d.dir.path / "local" / "reserved-password-guest").string(); }

// This is a real login with its side effects: a success resets the failure count and writes an
// event, and a wrong password counts toward the lockout. Too many expected failures on one account
// would make later checks fail as well.
bool logs_in(const orv_test::Db& d, const char* name, const std::string& pw) {
  return auth::authenticate_full(d.db, name, pw).has_value();
}

}  // namespace

TEST(ReservedAccounts, StartHookCreatesThemOnceAndEmptiesRecordables) {
  ::setenv("RESERVED_ACCOUNT_PASSWORD", "Acct-admin-1", 1);
  orv_test::Db d;
  DbLog log;
  ASSERT_TRUE(d.db.execute("INSERT INTO recordable (name) VALUES ('a'), ('b'), ('c')"));
  on_start(d.db, password_file(d));
  // The second start must find the accounts and add nothing; the log, user rows and event rows
  // below cover both runs.
  on_start(d.db, password_file(d));
  EXPECT_EQ(log.text(),
            "info orv_app_lib::db Found or created reserved users\n"
            "info orv_app_lib::db Deleted 3 recordables\n"
            "info orv_app_lib::db Found or created reserved users\n"
            "info orv_app_lib::db Deleted 0 recordables\n");
  EXPECT_EQ(d.sql("SELECT id, username, role FROM user ORDER BY id"), "1|admin|2\n2|guest|1\n");
  EXPECT_EQ(d.sql("SELECT user_id FROM log_event ORDER BY id"), "1\n2\n");
  // With the password given by the variable, neither file is written.
  EXPECT_FALSE(std::filesystem::exists(password_file(d)));
  EXPECT_FALSE(std::filesystem::exists(guest_file(d)));
  // The variable is both accounts' password.
  EXPECT_TRUE(logs_in(d, "guest", "Acct-admin-1"));
  auto login = auth::authenticate_full(d.db, "admin", "Acct-admin-1");
  ASSERT_TRUE(login) << login.error().debug();
  EXPECT_EQ(std::get<2>(*login).can_update_application, true);

  // Another account holding number 1: the insert fails and is reported.
  orv_test::Db e;
  // The name differs from the reserved one only in case, but number 1 is taken, so the
  // administrator's row cannot be inserted. The count below shows that the guest is not created
  // either.
  ASSERT_TRUE(e.db.execute("INSERT INTO user (id, username) VALUES (1, 'Admin')"));
  auto r = user::maybe_create_reserved_users(e.db, password_file(e));
  ASSERT_FALSE(r);
  EXPECT_EQ(e.sql("SELECT count(*) FROM user"), "1\n");
}

TEST(ReservedAccounts, EachGeneratedPasswordIsKeptInItsOwnFileOnly) {
  ::unsetenv("RESERVED_ACCOUNT_PASSWORD");
  orv_test::Db d;
  const auto file = password_file(d);
  const auto guest = guest_file(d);
  const std::string line = "Reserved accounts created with generated passwords: read them from " + file + " and " +
                           guest;
  DbLog log;
  ::testing::internal::CaptureStderr();
  // Runs with both the logger and standard error captured, so a notice printed twice or in the
  // wrong place would show.
  ASSERT_TRUE(user::maybe_create_reserved_users(d.db, file));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Once: by the logger, or on standard error when the logger is quieter.
  EXPECT_EQ(err, "");
  EXPECT_EQ(log.text(), "error orv_app_lib::db " + line + "\n");
  {
    orv_test::Db q;
    // With the logger off, the same notice has to reach standard error, or nobody would learn
    // where the generated passwords are.
    orv_test::LogCapture quiet("orv_app_lib::db", spdlog::level::off);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(user::maybe_create_reserved_users(q.db, password_file(q)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Reserved accounts created with generated passwords: read them from " + password_file(q) + " and " +
                  guest_file(q) + "\n");
    EXPECT_EQ(quiet.text(), "");
  }

  std::string pw, guest_pw;
  // Pairs each file with the string that receives its password, so both files go through the same
  // checks.
  for (auto [path, out] : {std::pair{file, &pw}, std::pair{guest, &guest_pw}}) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Sixteen password characters and the closing newline.
    ASSERT_EQ(text.size(), 17u) << path << ": " << text;
    EXPECT_EQ(text.back(), '\n');
    *out = text.substr(0, 16);
    EXPECT_EQ(out->find_first_not_of(orv_util::password::kSaltAlphabet), std::string::npos) << *out;
    // Owner read and write only, mode 0600, since the file holds the password in plain text.
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << path;
  }
  EXPECT_NE(pw, guest_pw);
  EXPECT_TRUE(logs_in(d, "admin", pw) && logs_in(d, "guest", guest_pw));
  // Costs each account one failed attempt, well below the limit of five.
  EXPECT_FALSE(logs_in(d, "guest", pw) || logs_in(d, "admin", guest_pw));
  // No temporary file is left beside them, and the hashes are the only other trace.
  EXPECT_EQ(d.sql("SELECT count(*) FROM user WHERE password_hash LIKE '%" + pw + "%' OR password_hash LIKE '%" +
                  guest_pw + "%'"),
            "0\n");
  // Counts names that begin with a dot; the two finished files have none, so they are not
  // included.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.dir.path / "local"))
    entries += e.path().filename().string().rfind(".reserved-password", 0) == 0;
  EXPECT_EQ(entries, 0u);

  // The administrator reset: the file's password, then the variable's; the
  // guest keeps its own.
  ASSERT_TRUE(d.db.execute("UPDATE user SET password_hash = 'x' WHERE id = 1"));
  // The hash was overwritten with 'x' just before, so the login that follows can only work if the
  // reset really stored the file's password.
  ASSERT_TRUE(user::info::reset_admin_password(d.db, file, std::nullopt));
  EXPECT_TRUE(logs_in(d, "admin", pw));
  ::setenv("RESERVED_ACCOUNT_PASSWORD", "From-env-1", 1);
  // The file still exists at this point, so this shows that the variable takes precedence over it.
  ASSERT_TRUE(user::info::reset_admin_password(d.db, file, std::nullopt));
  EXPECT_TRUE(logs_in(d, "admin", "From-env-1"));
  // With neither, the reset writes a new file.
  ::unsetenv("RESERVED_ACCOUNT_PASSWORD");
  // The file must go as well as the variable, because a file that is present would be reused and
  // no new password generated.
  std::filesystem::remove(file);
  ASSERT_TRUE(user::info::reset_admin_password(d.db, file, std::nullopt));
  std::ifstream again(file);
  std::string fresh;
  std::getline(again, fresh);
  EXPECT_EQ(fresh.size(), 16u);
  EXPECT_NE(fresh, pw);
  EXPECT_TRUE(logs_in(d, "admin", fresh));
  // Three resets of the administrator have left the guest's password as it was.
  EXPECT_TRUE(logs_in(d, "guest", guest_pw));
}

TEST(ReservedAccounts, AFileThatExistsIsReusedOrRefused) {
  ::unsetenv("RESERVED_ACCOUNT_PASSWORD");
  {
    orv_test::Db d;
    // Only the first line is the password, and its CR LF ending is not part of it: the login below
    // uses "Chosen-pw-7".
    std::ofstream(password_file(d)) << "Chosen-pw-7\r\nsecond line\n";
    std::ofstream(guest_file(d)) << "Guest-pw-7\n";
    DbLog log;
    ASSERT_TRUE(user::maybe_create_reserved_users(d.db, password_file(d)));
    EXPECT_NE(log.text().find("read them from " + password_file(d)), std::string::npos);
    EXPECT_TRUE(logs_in(d, "admin", "Chosen-pw-7") && logs_in(d, "guest", "Guest-pw-7"));
  }
  // Planted or unreadable, at either file: no reserved account, the error
  // names the file (the start ends on it before the hook runs).
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    const char* error;
  };
  // The fifo also shows that the call does not wait, as a plain blocking open for reading would
  // stop there until a writer came.
  const std::vector<Case> cases = {
      {"directory", [](const std::string& f) { std::filesystem::create_directory(f); }, "not a regular file"},
      {"fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
      {"symlink",
       [](const std::string& f) {
         // The target holds a usable password, so it is the link itself that is refused and not
         // what it points to. The expected text is the system's message for ELOOP.
         std::ofstream(f + ".target") << "Linked-pw-1\n";
         std::filesystem::create_symlink(f + ".target", f);
       },
       "Too many levels of symbolic links"},
      {"empty line", [](const std::string& f) { std::ofstream(f) << "\nNext-pw\n"; }, "the first line is empty"},
  };
  for (const auto& c : cases) {
    // Each obstacle is tried at both files. One at the guest's file alone must also keep the
    // administrator from being created, hence the zero users below.
    for (auto which : {password_file, guest_file}) {
      orv_test::Db d;
      const auto file = which(d);
      c.plant(file);
      DbLog log;
      ASSERT_TRUE(d.db.execute("INSERT INTO recordable (name) VALUES ('a')"));
      // The hook logs the failure and carries on: the recordable is still deleted.
      on_start(d.db, password_file(d));
      EXPECT_EQ(log.text(), "error orv_app_lib::db Error creating reserved users: Cannot use " + file + ": " + c.error +
                                "\ninfo orv_app_lib::db Deleted 1 recordables\n")
          << c.what << " at " << file;
      EXPECT_EQ(d.sql("SELECT count(*) FROM user"), "0\n") << c.what << " at " << file;
      // Called again directly, because the hook only logs the error and the test also needs its
      // kind and exact text.
      auto r = user::maybe_create_reserved_users(d.db, password_file(d));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, orv_entity::DbErr::Kind::Custom);
      EXPECT_EQ(r.error().text, "Cannot use " + file + ": " + c.error) << c.what;
    }
  }
}

// An installation whose guest was made with the administrator's password.
TEST(ReservedAccounts, AGuestHoldingTheAdministratorsPasswordGetsItsOwn) {
  ::unsetenv("RESERVED_ACCOUNT_PASSWORD");
  // Recreates the earlier state: the administrator's file and both accounts exist, but there is no
  // file for the guest. An ASSERT that fails in here leaves only the lambda, not the test.
  auto installed = [](const orv_test::Db& d, const std::string& guest_pw) {
    std::ofstream(password_file(d)) << "Shared-pw-1\n";
    ASSERT_TRUE(user::create_user(user::generate_admin_user_model("Shared-pw-1"), d.db));
    ASSERT_TRUE(user::create_user(user::generate_guest_user_model(guest_pw), d.db));
  };
  orv_test::Db d;
  installed(d, "Shared-pw-1");
  {
    DbLog log;
    // The guest is recognised by the shared password, given a generated one, and the warning names
    // the file and not the password.
    on_start(d.db, password_file(d));
    EXPECT_EQ(log.text(),
              "info orv_app_lib::db Found or created reserved users\n"
              "warning orv_app_lib::db Account guest had the administrator's password; its new password is in " +
                  guest_file(d) +
                  "\n"
                  "info orv_app_lib::db Deleted 0 recordables\n");
  }
  std::ifstream in(guest_file(d));
  std::string fresh;
  std::getline(in, fresh);
  ASSERT_EQ(fresh.size(), 16u);
  EXPECT_EQ(std::filesystem::status(guest_file(d)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(logs_in(d, "guest", fresh) && logs_in(d, "admin", "Shared-pw-1"));
  EXPECT_FALSE(logs_in(d, "guest", "Shared-pw-1"));
  // One change event, for user 2: the administrator's account was not touched.
  EXPECT_EQ(d.sql("SELECT user_id FROM log_event WHERE event = 'changed password'"), "2\n");
  // Done once: the next start finds nothing to change.
  {
    DbLog log;
    // The guest now has its own password, so this start must leave both the account and the file
    // alone; a second change would lock out whoever had read the first.
    on_start(d.db, password_file(d));
    EXPECT_EQ(log.text().find("Account guest"), std::string::npos) << log.text();
  }
  std::ifstream again(guest_file(d));
  std::string kept;
  std::getline(again, kept);
  EXPECT_EQ(kept, fresh);

  // Nothing of this with the variable set (it is both accounts' password
  // then), or for a guest with a password of its own.
  for (bool variable : {true, false}) {
    orv_test::Db e;
    // The first round shares the password but sets the variable, the second leaves it unset but
    // gives the guest another password. Each condition is thus shown to be enough by itself.
    installed(e, variable ? "Shared-pw-1" : "Other-pw-1");
    if (variable) ::setenv("RESERVED_ACCOUNT_PASSWORD", "Shared-pw-1", 1);
    DbLog log;
    on_start(e.db, password_file(e));
    ::unsetenv("RESERVED_ACCOUNT_PASSWORD");
    // The variable is cleared before the checks, so it cannot carry over into the next round.
    EXPECT_EQ(log.text().find("Account guest"), std::string::npos) << variable << log.text();
    EXPECT_FALSE(std::filesystem::exists(guest_file(e))) << variable;
    EXPECT_EQ(e.sql("SELECT count(*) FROM log_event WHERE event = 'changed password'"), "0\n") << variable;
  }
}

TEST(ReservedAccounts, FormerDefaultPasswordIsReported) {
  orv_test::Db d;
  // Only the administrator gets the reported password, so the log below must name that account and
  // not the guest.
  ASSERT_TRUE(user::create_user(user::generate_admin_user_model("vexomirt"), d.db));
  ASSERT_TRUE(user::create_user(user::generate_guest_user_model("Other-pw-1"), d.db));
  ::setenv("RESERVED_ACCOUNT_PASSWORD", "vexomirt", 1);
  {
    DbLog log;
    // While the variable holds the same password, the start makes no report about it.
    on_start(d.db, password_file(d));
    EXPECT_EQ(log.text().find("former default"), std::string::npos) << log.text();
  }
  ::unsetenv("RESERVED_ACCOUNT_PASSWORD");
  DbLog log;
  on_start(d.db, password_file(d));
  EXPECT_EQ(log.text(),
            "info orv_app_lib::db Found or created reserved users\n"
            "error orv_app_lib::db Account admin still has the former default password\n"
            "info orv_app_lib::db Deleted 0 recordables\n");
  // Reporting changes nothing: no new password is generated, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(password_file(d)));
}

TEST(AccountRows, PermissionsAndSettingsOnFirstUse) {
  orv_test::Db d;
  // No user 9 exists. Permissions look up the account first and give their own error, unlike the
  // settings call below.
  auto none = user::permissions::get_or_create_user_permissions(d.db, 9);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), orv_entity::DbErr::custom("no user found"));
  // No account check is made, but the foreign key refuses the row.
  auto settings = user::settings::get_or_create_user_settings(d.db, 9);
  ASSERT_FALSE(settings);
  EXPECT_NE(settings.error().text.find("FOREIGN KEY"), std::string::npos);
  // The permissions made on first use follow the role: role 2 may modify libraries, role 3 may
  // not.
  ASSERT_TRUE(d.db.execute("INSERT INTO user (id, role) VALUES (1, 2), (2, 3)"));
  auto admin = user::permissions::get_or_create_user_permissions(d.db, 1);
  auto other = user::permissions::get_or_create_user_permissions(d.db, 2);
  ASSERT_TRUE(admin && other);
  EXPECT_EQ(admin->can_modify_libraries, true);
  EXPECT_EQ(other->can_modify_libraries, false);
  // Only the named field is passed, and the query below shows that the other permission keeps its
  // 0.
  auto changed = user::permissions::update_user_permissions(d.db, 2, {.can_modify_recipes = true});
  ASSERT_TRUE(changed);
  EXPECT_EQ(d.sql("SELECT can_modify_recipes, can_update_application FROM user_permissions WHERE user_id = 2"),
            "1|0\n");

  // Settings request: only given fields; an empty code stores NULL.
  struct Request : app_settings::UpdateUserSettingsModel {
    orv_entity::app_settings::Model fields;
    // The update calls this with the row being changed; the helper copies over the fields that
    // were given.
    void update_app_settings_model(app_settings::ActiveModel& am) const override {
      app_settings::apply_app_settings_fields(fields, am);
    }
  } req;
  req.fields.allowed_failed_login_attempts = 3;
  req.fields.registration_code = "";
  ASSERT_TRUE(app_settings::update_app_settings(d.db, req));
  // No settings row existed, so the update made row 1 itself; the expiry, absent from the request,
  // has the default of 365 days.
  EXPECT_EQ(d.sql("SELECT id, registration_code IS NULL, allowed_failed_login_attempts, password_expiration_days FROM "
                  "app_settings"),
            "1|1|3|365\n");
  // A NULL code matches nothing, not even an empty one, whereas a stored empty string is opened by
  // an empty code in the test above.
  EXPECT_FALSE(auth::is_valid_registration_code(d.db, ""));
}

TEST(NewPassword, PolicyThenAccountThenPrevious) {
  orv_test::Db d;
  add_account(d.db, "ann", "Current-1pw");
  // This account has no password hash, so there is no previous password that a new one could
  // repeat.
  ASSERT_TRUE(d.db.execute("INSERT INTO user (id, username, role) VALUES (40, 'nohash', 1)"));
  using orv_app_lib::web::request::password::PasswordError;
  struct Case {
    const char* name;
    const char* pw;
    const char* confirm;
    // Empty means the password is acceptable.
    std::optional<PasswordError> verdict;
  } cases[] = {
      {"ann", "Fresh-2pw", "Fresh-2pw", std::nullopt},
      {"ann", "Current-1pw", "Current-1pw", PasswordError::SameAsPrevious},
      {"ann", "short", "short", PasswordError::TooShort},
      {"nobody", "short", "short", PasswordError::TooShort},  // policy first: no lookup
      {"nohash", "Current-1pw", "Current-1pw", std::nullopt},
  };
  for (const auto& c : cases) {
    // Two layers: the outer result fails when the account cannot be looked up, the inner optional
    // carries the policy verdict.
    auto r = auth::is_valid_new_password(d.db, c.name, c.pw, c.confirm);
    ASSERT_TRUE(r) << c.name << " " << r.error().debug();
    EXPECT_EQ(*r, c.verdict) << c.name << " " << c.pw;
  }
  // This password passes the policy, so the lookup is reached and the unknown name becomes an
  // error, in contrast to the short password above.
  auto unknown = auth::is_valid_new_password(d.db, "nobody", "Fresh-2pw", "Fresh-2pw");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), ResponseError::InvalidRequestContent);
}

TEST(AccountRows, ParallelFirstUsesMakeOneRowOfEach) {
  orv_test::Db d;
  const auto id = add_account(d.db, "fay", "pw-1");
  // Half log in for the first time, half ask for the rows directly.
  constexpr int kCallers = 16;
  std::latch start(kCallers);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::int32_t> settings_ids, permission_ids, policy_ids;
  int failures = 0;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Ids are kept in locals and recorded under the lock at the end, so the calls under test run
      // without it.
      std::optional<std::int32_t> s, p, a;
      if (i % 2) {
        if (auto r = auth::authenticate_full(d.db, "fay", "pw-1")) {
          s = std::get<1>(*r).id;
          p = std::get<2>(*r).id;
        }
      } else {
        if (auto r = user::settings::get_or_create_user_settings(d.db, id)) s = r->id;
        if (auto r = user::permissions::get_or_create_user_permissions(d.db, id)) p = r->id;
        if (auto r = app_settings::get_or_create_app_settings(d.db)) a = r->id;
      }
      std::lock_guard lk(mu);
      // A login returns no settings id for the whole application, so the policy id is only
      // required of the even callers.
      if (!s || !p || (i % 2 == 0 && !a)) ++failures;
      if (s) settings_ids.insert(*s);
      if (p) permission_ids.insert(*p);
      if (a) policy_ids.insert(*a);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // A set of size one means that all callers were given the same row, including those that lost
  // the race to insert it.
  EXPECT_EQ(settings_ids.size(), 1u);
  EXPECT_EQ(permission_ids.size(), 1u);
  EXPECT_EQ(policy_ids, std::set<std::int32_t>{1});
  EXPECT_EQ(d.sql("SELECT (SELECT count(*) FROM user_settings), (SELECT count(*) FROM user_permissions), "
                  "(SELECT count(*) FROM app_settings)"),
            "1|1|1\n");

  // Rows that are already doubled: the lowest id answers, nothing is removed.
  ASSERT_TRUE(d.db.execute("INSERT INTO user_permissions (id, user_id) VALUES (50, " + std::to_string(id) + ")"));
  // Moves the original row above the inserted one, so the lowest id is no longer the oldest row
  // and the test can tell the two rules apart.
  ASSERT_TRUE(
      d.db.execute("UPDATE user_permissions SET id = 60 WHERE id = " + std::to_string(*permission_ids.begin())));
  ASSERT_TRUE(d.db.execute("INSERT INTO user_settings (id, user_id) VALUES (9, " + std::to_string(id) + ")"));
  EXPECT_EQ(user::permissions::get_or_create_user_permissions(d.db, id)->id, 50);
  // The original row kept its id here, so the expected answer is whichever of it and 9 is lower.
  EXPECT_EQ(user::settings::get_or_create_user_settings(d.db, id)->id, std::min(9, *settings_ids.begin()));
  EXPECT_EQ(d.sql("SELECT count(*) FROM user_permissions"), "2\n");

  // Inside the caller's transaction: the row is made there and goes with it.
  const auto other = add_account(d.db, "gus", "pw-2");
  {
    auto tx = d.db.begin();
    ASSERT_TRUE(tx);
    // Goes through the transaction's own connection; the new row therefore disappears when tx
    // leaves scope without a commit.
    auto p = user::permissions::get_or_create_user_permissions(tx->db(), other);
    ASSERT_TRUE(p) << p.error().debug();
  }  // rolled back
  EXPECT_EQ(d.sql("SELECT count(*) FROM user_permissions WHERE user_id = " + std::to_string(other)), "0\n");
}

}  // namespace accounts_test
