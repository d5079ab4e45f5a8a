// Saved copies of a session cookie after logout, after a password change and
// across a restart, tried on routes inside and outside /api/auth and at the
// WebSocket upgrade of an HTTP and a WebSocket server that share one key and
// one sign-in ledger file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "orv_test/server.hpp"
#include "orv_ws/server.hpp"

namespace sign_in_routes_test {

namespace {

namespace session = orv_app_lib::server::session;
using common::json::Json;

struct Reply {
  int status = 0;
  std::optional<std::string> cookie;  // the sessionid value the reply sets
  Json body;
};

// What a program sends on a GET that changes state (the reset request).
const std::string kWritingGet = "X-Requested-With: orv-test\r\n";

// One request on a connection of its own; `extra`: header lines.
Reply call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& cookie,
           const std::string& body = "", const std::string& extra = "") {
  orv_test::Client c(port);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
  if (!cookie.empty()) req += "Cookie: sessionid=" + cookie + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  c.send(req + "\r\n" + body);
  const auto text = c.read_for(std::chrono::milliseconds(5000));
  Reply r;
  if (text.size() > 12) r.status = std::stoi(text.substr(9, 3));
  const std::string set = "Set-Cookie: sessionid=";
  if (auto at = text.find(set); at != std::string::npos) {
    at += set.size();
    r.cookie = text.substr(at, text.find(';', at) - at);
  }
  if (auto at = text.find("\r\n\r\n"); at != std::string::npos && at + 4 < text.size())
    r.body = common::json::parse(text.substr(at + 4)).value_or(Json());
  return r;
}

int code_of(const Json& doc) {
  if (doc.is_object() && doc.contains("error")) return doc["error"]["code"].get<int>();
  return doc.is_object() && doc.value("status", "") == "success" ? 0 : -1;
}

// The two servers of one process, started anew over the same database,
// key and ledger file.
struct Process {
  orv_test::Db& d;
  session::SessionKey key;
  std::filesystem::path ledger_file;
  std::shared_ptr<orv_app_lib::state::AppState> state;
  std::optional<orv_app_lib::server::server::RunningServer> http;
  std::optional<orv_ws::server::RunningServer> ws;

  // Without a session key, as a process whose settings hold none: a random
  // key and a ledger in memory.
  void start(bool keyed = true) {
    auto sessions = keyed
                        ? std::make_shared<const session::Sessions>(key, std::make_shared<session::Ledger>(ledger_file))
                        : std::make_shared<const session::Sessions>(session::random_key(),
                                                                    std::make_shared<session::Ledger>());
    http = orv_test::serve(d, nullptr, {}, {}, sessions);
    ASSERT_TRUE(http);
    ws = orv_test::serve_ws(d, *state, sessions);
    ASSERT_TRUE(ws);
  }
  // The WebSocket sessions that seen() opened have ended before the servers stop.
  orv_test::LogCapture ws_log{"orv_ws::session", spdlog::level::debug};
  void restart(bool keyed = true) {
    const bool ended = orv_test::eventually([&] {
      const auto t = ws_log.text();
      auto count = [&](std::string_view line) {
        std::size_t n = 0;
        for (auto at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
        return n;
      };
      return count("WsSession started") == count("WsSession closed");
    });
    ASSERT_TRUE(ended) << ws_log.text();
    ws.reset();
    http.reset();
    start(keyed);
  }

  // A browser: its cookie follows every reply that sets one.
  struct Browser {
    Process& p;
    std::string cookie;
    Reply call(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& extra = "") {
      auto r = sign_in_routes_test::call(p.http->port(), method, path, cookie, body, extra);
      if (r.cookie) cookie = *r.cookie;
      return r;
    }
  };
  Browser login(const std::string& name, const std::string& password) {
    Browser b{*this, ""};
    auto r = b.call("POST", "/api/auth/login", R"({"username":")" + name + R"(","password":")" + password + "\"}");
    EXPECT_EQ(code_of(r.body), 0) << name << " " << r.body.dump();
    return b;
  }

  // What a saved cookie value is worth on each kind of route.
  struct Seen {
    int users, settings_body, reset_request, upgrade;
    bool operator==(const Seen&) const = default;
    friend void PrintTo(const Seen& s, std::ostream* os) {
      *os << "{users " << s.users << ", settings " << s.settings_body << ", reset request " << s.reset_request
          << ", upgrade " << s.upgrade << "}";
    }
  };
  Seen seen(const std::string& cookie, std::int32_t account, const std::string& name) {
    const auto port = http->port();
    Seen s{};
    s.users = code_of(call(port, "GET", "/api/users", cookie).body);
    s.settings_body = code_of(
        call(port, "POST", "/api/users/" + std::to_string(account) + "/settings", cookie, R"({"settings":{}})").body);
    auto reset = call(port, "GET", "/api/auth/password/reset?username=" + name, cookie, "", kWritingGet).body;
    s.reset_request = reset.contains("data") ? reset["data"]["code"].get<int>() : -1;
    orv_test::Client c(ws->port());
    c.send(
        "GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nCookie: sessionid=" +
        cookie + "\r\n\r\n");
    const auto reply = c.read_n(12);
    s.upgrade = reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
    if (s.upgrade == 101) {
      c.send(std::string("\x88\x80\0\0\0\0", 6));  // a masked close frame
      (void)c.read_for(std::chrono::milliseconds(3000));
    }
    return s;
  }
};

// Signed in: served everywhere, the reset request hands a token at once (0).
// No session: error 1 outside /api/auth (also before a body is read), the
// reset request is that of someone signed out (2), 401 at the upgrade.
const Process::Seen kLive{0, 0, 0, 101};
const Process::Seen kEnded{1, 1, 2, 401};

class SignInRoutes : public ::testing::Test {
 protected:
  orv_test::Db d;
  orv_test::TempDir root{"orv-sign-in"};
  Process p{d, session::random_key(), d.path.parent_path() / session::kLedgerFile, nullptr, {}, {}};
  std::int32_t ann = 0;

  void SetUp() override {
    auto settings = common::system::SystemSettings::default_settings();
    settings.root = root.path.string();
    p.state = std::make_shared<orv_app_lib::state::AppState>(64, settings);
    p.start();  // the reserved accounts first
    auto made = orv_app_lib::db::user::create_new_user(d.db, "ann", "Ann-pass-1!");
    ASSERT_TRUE(made);
    ann = made->id;
  }
};

}  // namespace

TEST_F(SignInRoutes, SavedCookiesAfterLogoutAndPasswordChangeAcrossRestarts) {
  auto a = p.login("ann", "Ann-pass-1!");
  auto b = p.login("ann", "Ann-pass-1!");
  auto c = p.login("ann", "Ann-pass-1!");
  const std::string saved_a = a.cookie, saved_b = b.cookie;
  EXPECT_EQ(p.seen(saved_a, ann, "ann"), kLive);

  // Logout ends that sign-in only.
  auto out = a.call("POST", "/api/auth/logout");
  EXPECT_EQ(out.body["message"], "logged out user");
  EXPECT_EQ(p.seen(saved_a, ann, "ann"), kEnded);
  EXPECT_EQ(p.seen(saved_b, ann, "ann"), kLive);
  p.restart();
  EXPECT_EQ(p.seen(saved_a, ann, "ann"), kEnded);
  EXPECT_EQ(p.seen(saved_b, ann, "ann"), kLive);
  EXPECT_EQ(p.seen(c.cookie, ann, "ann"), kLive);

  // b changes the password: b goes on under a fresh cookie, every other
  // sign-in of the account (c, and b's own earlier cookie) has ended.
  auto token =
      b.call("GET", "/api/auth/password/reset?username=ann", "", kWritingGet).body["data"]["token"].get<std::string>();
  const std::string b_with_token = b.cookie;
  auto reset = b.call("POST", "/api/auth/password/reset",
                      R"({"username":"ann","password":"N3w!passw","password2":"N3w!passw","token":")" + token + "\"}");
  EXPECT_EQ(code_of(reset.body), 0) << reset.body.dump();
  ASSERT_TRUE(reset.cookie);
  EXPECT_EQ(p.seen(b.cookie, ann, "ann"), kLive);
  for (const auto& gone : {saved_b, b_with_token, c.cookie}) EXPECT_EQ(p.seen(gone, ann, "ann"), kEnded);
  p.restart();
  EXPECT_EQ(p.seen(b.cookie, ann, "ann"), kLive);
  for (const auto& gone : {saved_a, saved_b, c.cookie}) EXPECT_EQ(p.seen(gone, ann, "ann"), kEnded);
  // The new password signs in.
  EXPECT_EQ(code_of(p.login("ann", "N3w!passw").call("GET", "/api/users").body), 0);
}

// The administrator's reset of the "admin" password: the requesting session
// goes on, the account's other session has ended, other accounts keep theirs.
TEST_F(SignInRoutes, AdministratorResetRenewsOnlyTheRequestingSession) {
  const auto admin = orv_app_lib::db::user::get_user_by_name_from_db(d.db, "admin");
  ASSERT_TRUE(admin && *admin);
  const std::int32_t admin_id = (*admin)->id;
  auto first = p.login("admin", "Served-admin-1");
  auto second = p.login("admin", "Served-admin-1");
  auto other = p.login("ann", "Ann-pass-1!");
  const std::string saved_first = first.cookie;
  auto r = first.call("POST", "/api/system/admin/password/reset");
  EXPECT_EQ(code_of(r.body), 0) << r.body.dump();
  ASSERT_TRUE(r.cookie);
  EXPECT_EQ(p.seen(first.cookie, admin_id, "admin"), kLive);
  EXPECT_EQ(p.seen(saved_first, admin_id, "admin"), kEnded);
  EXPECT_EQ(p.seen(second.cookie, admin_id, "admin"), kEnded);
  EXPECT_EQ(p.seen(other.cookie, ann, "ann"), kLive);
}

// A one-time token serves one use: a saved copy of the cookie that held it
// is refused after the use, after a restart with the session key (the spent
// value is kept in its file), and after one without it.
TEST_F(SignInRoutes, OneTimeTokensServeOneUse) {
  ASSERT_TRUE(orv_app_lib::db::app_settings::get_or_create_app_settings(d.db));
  ASSERT_TRUE(d.db.execute("UPDATE app_settings SET registration_code = 'c0de', cycle_registration_code = 0"));
  const auto password = [](int use) { return "Use-" + std::to_string(use) + "-pass!"; };
  struct Kind {
    std::string name;
    // Issues the token; its value and the cookie that holds it.
    std::function<std::pair<std::string, std::string>()> issue;
    std::string path;
    std::function<std::string(const std::string& token, int use)> body;
    int refused;                // the error of a spent token
    std::function<int()> uses;  // how many uses took effect
  };
  const std::vector<Kind> kinds{
      {"registration",
       [&] {
         Process::Browser b{p, ""};
         auto r = b.call("POST", "/api/auth/registration/code", R"({"code":"c0de"})");
         return std::pair{r.body["data"]["token"].get<std::string>(), b.cookie};
       },
       "/api/auth/register",
       [&](const std::string& token, int use) {
         const auto pw = password(use);
         return R"({"username":"new)" + std::to_string(use) + R"(","password":")" + pw + R"(","password2":")" + pw +
                R"(","token":")" + token + "\"}";
       },
       6,
       [&] {
         auto n = orv_app_lib::db::user::get_user_by_name_from_db(d.db, "new0");
         int count = n && *n ? 1 : 0;
         for (int use = 1; use < 4; ++use)
           if (auto u = orv_app_lib::db::user::get_user_by_name_from_db(d.db, "new" + std::to_string(use)); u && *u)
             ++count;
         return count;
       }},
      {"reset",
       [&] {
         // An expired password: the login hands out the token, with no sign-in.
         EXPECT_TRUE(d.db.execute("UPDATE user SET password_last_updated = '2000-01-01T00:00:00+00:00' WHERE id = " +
                                  std::to_string(ann)));
         Process::Browser b{p, ""};
         auto r = b.call("POST", "/api/auth/login", R"({"username":"ann","password":"Ann-pass-1!"})");
         EXPECT_EQ(code_of(r.body), 22) << r.body.dump();
         return std::pair{r.body["data"]["token"].get<std::string>(), b.cookie};
       },
       "/api/auth/password/reset",
       [&](const std::string& token, int use) {
         const auto pw = password(use);
         return R"({"username":"ann","password":")" + pw + R"(","password2":")" + pw + R"(","token":")" + token + "\"}";
       },
       16,
       [&] {
         int count = 0;
         for (int use = 0; use < 4; ++use)
           if (code_of(call(p.http->port(), "POST", "/api/auth/login", "",
                            R"({"username":"ann","password":")" + password(use) + "\"}")
                           .body) == 0)
             ++count;
         return count;
       }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    p.restart();
    const auto [token, saved] = k.issue();
    ASSERT_FALSE(saved.empty());
    struct Use {
      std::string when;
      std::function<void()> before;
      int want;
    };
    const std::vector<Use> uses{
        {"first use", [] {}, 0},
        {"replay of the saved cookie", [] {}, k.refused},
        {"replay after a restart with the session key", [&] { p.restart(); }, k.refused},
        {"replay after a restart without a session key", [&] { p.restart(false); }, k.refused},
    };
    for (std::size_t i = 0; i < uses.size(); ++i) {
      uses[i].before();
      const auto r = call(p.http->port(), "POST", k.path, saved, k.body(token, static_cast<int>(i)));
      EXPECT_EQ(code_of(r.body), uses[i].want) << uses[i].when << ": " << r.body.dump();
    }
    EXPECT_EQ(k.uses(), 1);
  }
  // The spent values are kept owner-only beside the ledger.
  struct stat st {};
  ASSERT_EQ(::stat((p.ledger_file.parent_path() / session::kSpentTokensFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace sign_in_routes_test
