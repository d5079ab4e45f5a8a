// Signed-in cookies and the ledger that ends them: which cookie contents
// count as a session, and what the ledger's file keeps across a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_test/full_queue.hpp"
#include "orv_test/log.hpp"
#include "orv_test/temp_dir.hpp"

namespace sign_in_test {

namespace {

using namespace orv_app_lib::server::session;
using orv_app_lib::web::auth::User;

std::string uid(std::int32_t id) { return common::json::to_string(User{id, "u" + std::to_string(id), false, false}); }

// The sign-in a cookie value carries, read as the server reads it.
SignIn sign_in_of(const Sessions& s, const std::string& value) {
  auto entries = s.open(value);
  EXPECT_TRUE(entries);
  auto si = entries ? SignIn::of(*entries) : std::nullopt;
  EXPECT_TRUE(si);
  return si.value_or(SignIn{});
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

}  // namespace

// What the codec opens is a session only while the sign-in beside its "uid"
// is a live one of that account; the entries here are sealed with the right
// key, as an insider who knew it could.
TEST(SignIn, CookieContentsThatAreNoSession) {
  const auto key = random_key();
  Sessions sessions(key, std::make_shared<Ledger>());
  Sessions elsewhere(key, std::make_shared<Ledger>());  // the same key, another ledger
  CookieCodec codec(key);
  const std::string s7 = sign_in_of(sessions, sessions.signed_in(User{7, "u7", false, false})).to_json();
  const std::string other_ledger = sign_in_of(elsewhere, elsewhere.signed_in(User{7, "u7", false, false})).to_json();
  auto with_id = [&](const std::string& id) {
    auto s = common::json::parse(s7).value();
    s["id"] = id;
    return common::json::dump(s);
  };
  const std::string k(kSignInKey);
  struct Case {
    const char* name;
    Entries entries;
    bool session;
  } cases[] = {
      {"signed in", {{"uid", uid(7)}, {k, s7}}, true},
      {"not signed in", {{"reset_password", R"({"token":"t"})"}}, true},
      {"empty", {}, true},
      {"uid without sign-in", {{"uid", uid(7)}}, false},
      {"sign-in without uid", {{k, s7}}, false},
      {"another account's uid", {{"uid", uid(8)}, {k, s7}}, false},
      {"uid that is no user", {{"uid", "7"}, {k, s7}}, false},
      {"another ledger", {{"uid", uid(7)}, {k, other_ledger}}, false},
      {"sign-in as an array", {{"uid", uid(7)}, {k, R"(["x","y",7,0])"}}, false},
      {"sign-in as text", {{"uid", uid(7)}, {k, common::json::quote(s7)}}, false},
      {"NUL in the id", {{"uid", uid(7)}, {k, with_id(std::string(21, 'A') + '\0')}}, false},
      {"control byte in the id", {{"uid", uid(7)}, {k, with_id(std::string(21, 'A') + '\x1f')}}, false},
      {"oversized id", {{"uid", uid(7)}, {k, with_id(std::string(5000, 'A'))}}, false},
      {"generation of the future",
       {{"uid", uid(7)},
        {k,
         [&] {
           auto s = common::json::parse(s7).value();
           s["generation"] = 1;
           return common::json::dump(s);
         }()}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(sessions.open(codec.seal(c.entries)) != nullptr, c.session) << c.name;
}

TEST(SignIn, SignOutAndNewPasswordEndTheRightSignIns) {
  Sessions sessions(random_key(), std::make_shared<Ledger>());
  auto& ledger = sessions.ledger();
  const auto a = sessions.signed_in(User{7, "u7", false, false});
  const auto b = sessions.signed_in(User{7, "u7", false, false});
  const auto c = sessions.signed_in(User{7, "u7", false, false});
  const auto other = sessions.signed_in(User{8, "u8", false, false});
  EXPECT_NE(sign_in_of(sessions, a).id, sign_in_of(sessions, b).id);

  ledger.end(sign_in_of(sessions, a));
  EXPECT_FALSE(sessions.open(a));
  EXPECT_TRUE(sessions.open(b));
  EXPECT_TRUE(sessions.open(other));

  const auto before = ledger.stamp();
  const auto kept = sign_in_of(sessions, b);
  ledger.end_all(7);
  EXPECT_FALSE(sessions.open(b));
  EXPECT_FALSE(sessions.open(c));
  EXPECT_TRUE(sessions.open(other));
  ledger.end(kept);  // an ended sign-in ends once
  EXPECT_TRUE(sessions.open(sessions.signed_in(User{7, "u7", false, false})));
  // Sealed for a request that began before the change: that login checked the old password.
  EXPECT_FALSE(sessions.open(sessions.seal({{"uid", uid(7)}}, before)));
  EXPECT_TRUE(sessions.open(sessions.seal({{"uid", uid(8)}}, before)));
}

// A value opened before is neither opened under another key nor taken past
// another ledger, however recently this thread opened it.
TEST(SignIn, AValueOpenedBeforeCountsOnlyWhereItWasSealed) {
  const auto key = random_key();
  Sessions sessions(key, std::make_shared<Ledger>());
  const auto value = sessions.signed_in(User{7, "u7", false, false});
  ASSERT_TRUE(sessions.open(value));
  EXPECT_FALSE(Sessions(random_key(), std::make_shared<Ledger>()).open(value));
  EXPECT_FALSE(Sessions(key, std::make_shared<Ledger>()).open(value));
  EXPECT_TRUE(sessions.open(value));
}

TEST(SignIn, SealKeepsOneSignInPerUid) {
  Sessions sessions(random_key(), std::make_shared<Ledger>());
  const auto first = sessions.signed_in(User{7, "u7", false, false});
  auto entries = *sessions.open(first);
  const auto s7 = *SignIn::of(entries);

  EXPECT_EQ(sign_in_of(sessions, sessions.seal(entries)).id, s7.id) << "resealed: the same sign-in";
  entries["uid"] = uid(8);
  const auto s8 = sign_in_of(sessions, sessions.seal(entries));
  EXPECT_EQ(s8.account, 8);
  EXPECT_NE(s8.id, s7.id);
  entries.erase("uid");
  auto anonymous = sessions.open(sessions.seal(entries));
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->count(std::string(kSignInKey)));
}

// The file keeps what has ended; a ledger that cannot read it starts anew,
// and every sign-in issued before has ended.
TEST(Ledger, KeepsItsFileAcrossARestart) {
  orv_test::TempDir dir("orv-ledger");
  const auto file = dir.path / "sessions.json";
  const auto key = random_key();
  std::string a, b, other, fresh;
  {
    Sessions sessions(key, std::make_shared<Ledger>(file));
    a = sessions.signed_in(User{7, "u7", false, false});
    b = sessions.signed_in(User{7, "u7", false, false});
    other = sessions.signed_in(User{8, "u8", false, false});
    sessions.ledger().end(sign_in_of(sessions, a));
    sessions.ledger().end_all(8);
    fresh = sessions.signed_in(User{8, "u8", false, false});
  }
  EXPECT_EQ(mode_of(file) & 0777, 0600u);
  Sessions again(key, std::make_shared<Ledger>(file));
  EXPECT_FALSE(again.open(a));
  EXPECT_TRUE(again.open(b));
  EXPECT_FALSE(again.open(other));
  EXPECT_TRUE(again.open(fresh));
  // Nothing but temporary files left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"sessions.json"});
}

TEST(Ledger, AFileItCannotReadEndsEveryEarlierSignIn) {
  const auto key = random_key();
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, const std::filesystem::path& outside)> plant;
    bool logged;
  } cases[] = {
      {"missing", [](const auto& f, const auto&) { std::filesystem::remove(f); }, false},
      {"not JSON", [](const auto& f, const auto&) { orv_test::spit(f, "{\"ledger\":"); }, true},
      {"an array", [](const auto& f, const auto&) { orv_test::spit(f, "[\"AAAAAAAAAAAAAAAAAAAAAA\",{}]"); }, true},
      {"bad ledger id", [](const auto& f, const auto&) { orv_test::spit(f, R"({"ledger":"x\u0000","accounts":{}})"); },
       true},
      {"planted link",
       [](const auto& f, const auto& outside) {
         std::filesystem::remove(f);
         std::filesystem::create_symlink(outside, f);
       },
       true},
      {"planted FIFO",
       [](const auto& f, const auto&) {
         std::filesystem::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    orv_test::TempDir dir("orv-ledger");
    const auto file = dir.path / "sessions.json";
    const auto outside = dir.path / "outside.json";
    std::string before;
    {
      Sessions sessions(key, std::make_shared<Ledger>(file));
      before = sessions.signed_in(User{7, "u7", false, false});
    }
    // A copy of a good file, as a link's target.
    std::filesystem::copy_file(file, outside);
    const std::string outside_text = orv_test::slurp(outside);
    c.plant(file, outside);
    orv_test::LogCapture log("orv_app_lib::server::session", spdlog::level::err);
    Sessions again(key, std::make_shared<Ledger>(file));
    EXPECT_FALSE(again.open(before)) << c.name;
    EXPECT_EQ(log.text().find("error Cannot read the sign-in ledger ") == 0, c.logged) << c.name << log.text();
    const auto now = again.signed_in(User{7, "u7", false, false});
    EXPECT_TRUE(again.open(now)) << c.name;
    // The new ledger is written in place of what was planted; a link's target is untouched.
    EXPECT_TRUE(S_ISREG(mode_of(file))) << c.name;
    EXPECT_EQ(mode_of(file) & 0777, 0600u) << c.name;
    EXPECT_EQ(orv_test::slurp(outside), outside_text) << c.name;
    EXPECT_TRUE(Sessions(key, std::make_shared<Ledger>(file)).open(now)) << c.name;
  }
}

// One account's sign-outs are kept up to a thousand; one more ends all its
// sign-ins instead, and the file keeps none of those ids.
TEST(Ledger, PastAThousandSignOutsEveryOtherSignInOfTheAccountEnds) {
  orv_test::TempDir dir("orv-ledger");
  const auto file = dir.path / "sessions.json";
  Sessions sessions(random_key(), std::make_shared<Ledger>(file));
  auto& ledger = sessions.ledger();
  const auto kept = sessions.signed_in(User{7, "u7", false, false});
  const auto other = sessions.signed_in(User{8, "u8", false, false});
  // A burst from four threads, 250 sign-outs each.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) ledger.end(ledger.issue(7));
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(sessions.open(kept)) << "a thousand are kept";
  auto count_ended = [&] {
    auto f = common::json::parse(orv_test::slurp(file)).value();
    return f["accounts"].contains("7") ? f["accounts"]["7"]["ended"].size() : 0u;
  };
  EXPECT_EQ(count_ended(), Ledger::kEndedPerAccount);
  ledger.end(ledger.issue(7));
  EXPECT_FALSE(sessions.open(kept));
  EXPECT_TRUE(sessions.open(other));
  EXPECT_TRUE(sessions.open(sessions.signed_in(User{7, "u7", false, false})));
  EXPECT_EQ(count_ended(), 0u);
}

// The session cookies of a request that carried several: each live sign-in
// among them ends once and its logout is queued for the audit trail, also
// while the storage fails and the backlog is full; junk, a repeated value
// and one ended before record nothing.
TEST(SignIn, SeveralCookiesEndEachSessionTheyNameAsALogoutDoes) {
  namespace event = orv_app_lib::db::log_event;
  Sessions sessions(random_key(), std::make_shared<Ledger>());
  const auto a = sessions.signed_in(User{7, "u7", false, false});
  const auto b = sessions.signed_in(User{8, "u8", false, false});
  const auto ended = sessions.signed_in(User{9, "u9", false, false});
  const auto kept = sessions.signed_in(User{7, "u7", false, false});
  const auto anonymous = sessions.seal({{"registration", R"({"token":"t"})"}});
  sessions.ledger().end(sign_in_of(sessions, ended));

  // A queue that stores: the events it was handed.
  auto stored = std::make_shared<orv_app_lib::jobs::Queue>();
  std::mutex mu;
  std::multiset<std::pair<std::int32_t, event::user::UserLogEventType>> events;
  orv_app_lib::jobs::WorkerConfig config;
  config.register_job(
      std::string(orv_app_lib::jobs::kLogEventJob), "default",
      [&](std::string_view arg, const auto&, const auto&) -> orv_app_lib::jobs::JobStatus {
        auto e = event::LogEvent::from_payload(arg);
        EXPECT_TRUE(e) << arg;
        if (auto* u = e ? std::get_if<event::user::UserLogEvent>(&e->event) : nullptr) {
          EXPECT_FALSE(u->detail);
          std::lock_guard lk(mu);
          events.emplace(u->user_id, u->kind);
        }
        return orv_util::Ok{};
      },
      1);
  stored->start(std::move(config), orv_app_lib::jobs::JobState::make("JobState", std::nullopt));
  const std::vector<std::string_view> values{a, "junk", b, a, ended, anonymous};
  sessions.sign_out_all(values, stored);
  EXPECT_EQ(stored->stop(std::chrono::milliseconds(3000)), 0u);
  const std::multiset<std::pair<std::int32_t, event::user::UserLogEventType>> logouts{
      {7, event::user::UserLogEventType::Logout}, {8, event::user::UserLogEventType::Logout}};
  EXPECT_EQ(events, logouts);
  EXPECT_FALSE(sessions.open(a));
  EXPECT_FALSE(sessions.open(b));
  EXPECT_TRUE(sessions.open(kept));
  EXPECT_TRUE(sessions.open(anonymous));

  // The storage fails and the backlog is full: the sign-ins end all the
  // same, and their events wait beside the one already waiting.
  auto failing = orv_test::full_audit_queue();
  ASSERT_FALSE(failing->admits());
  const auto c = sessions.signed_in(User{7, "u7", false, false});
  const auto d = sessions.signed_in(User{8, "u8", false, false});
  const std::vector<std::string_view> more{c, d};
  sessions.sign_out_all(more, failing);
  EXPECT_FALSE(sessions.open(c));
  EXPECT_FALSE(sessions.open(d));
  EXPECT_TRUE(sessions.open(kept));
  EXPECT_EQ(failing->pending(), 3u);
  failing->stop(std::chrono::milliseconds(0));
}

// The cookies a reply clears: at each path a browser may have sent one
// with the request from (each prefix, with and without its trailing slash),
// host-only and for each parent name; never past a byte a path cannot
// carry, nor past the size bound.
TEST(SessionCookie, ClearingCoversEveryPathAndNameACookieCanHaveComeFrom) {
  const auto paths_of = [](const std::vector<std::string>& set) {
    std::vector<std::string> out;
    for (const auto& c : set) {
      const auto at = c.find("; Path=") + 7;
      const auto end = c.find(';', at);
      const auto domain = c.find("; Domain=");
      out.push_back(c.substr(at, end - at) + (domain == std::string::npos
                                                  ? ""
                                                  : " " + c.substr(domain + 9, c.find(';', domain + 9) - domain - 9)));
    }
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::string domain, path;
    bool keep_root;
    V expected;  // path, and " domain" when it has one
  };
  const std::vector<Case> cases{
      {"", "/api/app/setup/3", false,
       V{"/", "/api", "/api/", "/api/app", "/api/app/", "/api/app/setup", "/api/app/setup/", "/api/app/setup/3"}},
      {"", "/ws/", false, V{"/", "/ws", "/ws/"}},
      {"", "/", false, V{"/"}},
      {"", "", false, V{"/"}},
      {"", "/api//x", false, V{"/", "/api", "/api/", "/api//", "/api//x"}},
      {"lab.test", "/api/auth/login", true,
       V{"/ lab.test", "/api", "/api lab.test", "/api/", "/api/ lab.test", "/api/auth", "/api/auth lab.test",
         "/api/auth/", "/api/auth/ lab.test", "/api/auth/login", "/api/auth/login lab.test"}},
      {"a.lab.test", "/ws/", false,
       V{"/", "/ a.lab.test", "/ lab.test", "/ws", "/ws a.lab.test", "/ws lab.test", "/ws/", "/ws/ a.lab.test",
         "/ws/ lab.test"}},
      {"localhost", "/api", false, V{"/", "/ localhost", "/api", "/api localhost"}},
      // A byte no cookie path carries ends the prefixes there.
      {"", "/api/a b/c", false, V{"/", "/api", "/api/"}},
      {"", "/api/\"x\"/c", false, V{"/", "/api", "/api/"}},
  };
  for (const auto& c : cases) {
    const auto set = clearing_cookies(c.domain, c.path, c.keep_root);
    EXPECT_EQ(paths_of(set), c.expected) << c.domain << " " << c.path;
    for (const auto& h : set)
      EXPECT_TRUE(h.starts_with("sessionid=; Path=") &&
                  h.ends_with("; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT"))
          << h;
  }
  // A path of a thousand segments: the shortest paths first, within the bound.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "/s";
  const auto set = clearing_cookies("a.lab.test", deep, false);
  std::size_t bytes = 0;
  for (const auto& h : set) bytes += h.size();
  EXPECT_LE(bytes, kClearingBytes);
  EXPECT_GT(bytes, kClearingBytes - 300);
  ASSERT_GE(set.size(), 3u);
  EXPECT_EQ(V(set.begin(), set.begin() + 3), clearing_cookies("a.lab.test", "/", false));
}

}  // namespace sign_in_test
