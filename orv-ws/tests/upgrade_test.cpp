// Upgrade with the web layer's session cookie, who may join which room, and
// sessions that follow their account as stored.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "fake_state.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "ws_fixture.hpp"

namespace orv_ws_test::upgrade_test {
namespace {

std::string joined(const std::string& user) { return json::array({"joined", json{{"user_id", user}}.dump()}).dump(); }

// Waits until `n` sessions have started while `debug` captured the
// session's lines, and half a second more for the joins they send at 50 ms.
bool started(const orv_test::LogCapture& debug, std::size_t n) {
  const bool all = orv_test::eventually(
      [&] {
        const auto t = debug.text();
        std::size_t seen = 0;
        for (auto at = t.find("WsSession started..."); at != std::string::npos;
             at = t.find("WsSession started...", at + 1))
          ++seen;
        return seen == n;
      },
      std::chrono::milliseconds(8000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return all;
}

// The run was closed with 1008 and `reason` after `since` and within 1.3 s
// after `done` (wall clock, ms): the change was made between the two.
void expect_policy_close(const ClientRun& r, const std::string& reason, std::int64_t since, std::int64_t done,
                         const std::string& name) {
  auto close = std::find_if(r.events.begin(), r.events.end(), [](const json& e) { return e["type"] == "close"; });
  ASSERT_NE(close, r.events.end()) << name << " " << r.events.dump();
  EXPECT_EQ((*close)["code"], 1008) << name;
  EXPECT_EQ((*close)["reason"], reason) << name;
  const auto wall = (*close)["wall"].get<std::int64_t>();
  EXPECT_GE(wall - since, 0) << name;
  EXPECT_LE(wall - done, 1300) << name;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class UpgradeTest : public WsFixture {
 protected:
  void SetUp() override { start(state_); }

  // A client per case for `run_ms`, joining the case's room (if any) at 50 ms;
  // none unless every session started.
  template <class Cases>
  std::vector<std::unique_ptr<Client>> connected(const Cases& cases, int run_ms) {
    orv_test::LogCapture debug("orv_ws::session", spdlog::level::debug);
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& c : cases) {
      json actions = json::array();
      if (!c.room.empty()) actions.push_back({{"at", 50}, {"send", join(c.room, c.app_user)}});
      clients.push_back(std::make_unique<Client>(url(), c.cookie, run_ms, actions));
    }
    if (!started(debug, std::size(cases))) clients.clear();
    return clients;
  }
  void TearDown() override { server.reset(); }
  std::string log_text() { return log_.text(); }
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();

 private:
  // The session's lines, captured while the server runs.
  orv_test::LogCapture log_{"orv_ws::session"};
};

TEST_F(UpgradeTest, NeedsTheSessionCookieAtTheEndpoint) {
  account(7);
  account(8, 1, true);
  account(9);
  namespace session = orv_app_lib::server::session;
  session::CookieCodec other(session::random_key());
  session::CookieCodec same(key);
  const std::string no_uid = "sessionid=" + same.seal({{"x", "1"}});
  const std::string user7 = R"({"id":7,"username":"u","is_admin":false,"is_anonymous":false})";
  const std::string signed_out = cookie(7), changed = cookie(9);
  ledger->end(sign_in(signed_out));
  ledger->end_all(9);
  const std::string not_signed_in = "sessionid=" + same.seal({{"uid", user7}});
  const std::string grafted = "sessionid=" +
                              same.seal(
                                  {{"uid", user7}, {std::string(session::kSignInKey), sign_in(cookie(8)).to_json()}});
  struct Case {
    std::string name, path, cookie;
    std::optional<int> refused;
  } cases[] = {
      {"no cookie", "/ws/", "", 401},
      {"garbage cookie", "/ws/", "sessionid=abc", 401},
      {"another key", "/ws/",
       "sessionid=" + other.seal({{"uid", R"({"id":7,"username":"u","is_admin":false,"is_anonymous":false})"}}), 401},
      {"no account in the session", "/ws/", no_uid, 401},
      {"signed out", "/ws/", signed_out, 401},
      {"password changed since", "/ws/", changed, 401},
      {"uid without its sign-in", "/ws/", not_signed_in, 401},
      {"another account's sign-in", "/ws/", grafted, 401},
      {"locked account", "/ws/", cookie(8), 401},
      {"account not found", "/ws/", cookie(99), 401},
      {"other path", "/api/", cookie(7), 404},
      {"signed in", "/ws/", cookie(7), std::nullopt},
  };
  // A served client waits for its first message (a loaded machine may take
  // longer than any fixed run); 10 s only catches a hang.
  for (const auto& c : cases) {
    auto r = Client(url(c.path), c.cookie, 10000, json::array({{{"until_messages", 1}}})).finish();
    EXPECT_EQ(r.refused(), c.refused) << c.name;
    if (!c.refused) {
      ASSERT_FALSE(r.messages().empty()) << c.name;
      EXPECT_EQ(r.messages()[0], joined("0")) << c.name;
    }
  }
}

TEST_F(UpgradeTest, JoinFollowsTheAccountAsStored) {
  account(7);
  account(8, 1, true);
  account(9, 2);
  struct Case {
    std::string name, cookie, frame;
    std::optional<std::string> joins;  // none: the connection is closed
  } cases[] = {
      {"own user", cookie(7), join("7", "7"), "7"},
      {"the lab", cookie(7), join("L", "7"), "L"},
      {"another user", cookie(7), join("8", "7"), std::nullopt},
      {"admin flag of the cookie is not trusted", cookie(7, true), join("8", "7"), std::nullopt},
      {"account other than the session's", cookie(7), join("9", "9"), std::nullopt},
      {"administrator, any user", cookie(9), join("7", "9"), "7"},
      {"payload as JSON text", cookie(7), R"(["join","{\"user_id\":\"7\",\"app_user_id\":\"7\"}"])", std::nullopt},
      {"no app_user_id", cookie(7), R"(["join",{"user_id":"7"}])", std::nullopt},
      {"object form", cookie(7), R"({"request":"join","payload":["L","7"]})", "L"},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& c : cases)
    clients.push_back(std::make_unique<Client>(url(), c.cookie, 600, json::array({{{"at", 50}, {"send", c.frame}}})));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto& c = cases[i];
    auto r = clients[i]->finish();
    if (c.joins) {
      EXPECT_FALSE(r.closed()) << c.name;
      auto m = r.messages();
      EXPECT_NE(std::find(m.begin(), m.end(), joined(*c.joins)), m.end()) << c.name;
    } else {
      EXPECT_TRUE(r.closed()) << c.name;
      for (const auto& m : r.messages()) EXPECT_EQ(m, joined("0")) << c.name;
    }
  }
  const std::string log = log_text();
  for (const char* line : {"info Refused join of room 8 by account 7 (app_user_id 7): room not allowed\n",
                           "info Refused join of room 9 by account 7 (app_user_id 9): not the session's account\n",
                           "info Refused join of room ? by account 7 (app_user_id ?): unreadable join\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// Each session reads its account again at least once a second: a listen-only
// session is closed within a second of the change. Sessions checking in one
// round share its reading, so the second session of an account sees the same.
TEST_F(UpgradeTest, SessionsCloseWhenTheirAccountNoLongerPasses) {
  account(7);
  account(9, 2);
  account(10);
  account(11);
  account(12);
  struct Case {
    std::string name, cookie, room, app_user, change;
    std::optional<std::string> reason;  // none: stays open
  } cases[] = {
      {"locked", cookie(7), "7", "7", "UPDATE user SET locked = 1 WHERE id = 7", "account locked"},
      {"locked, second session", cookie(7), "L", "7", "", "account locked"},
      {"demoted administrator in another room", cookie(9), "11", "9", "UPDATE user SET role = 1 WHERE id = 9",
       "room not allowed"},
      {"deleted", cookie(10), "L", "10", "DELETE FROM user WHERE id = 10", "account not found"},
      {"unchanged", cookie(11), "11", "11", "", std::nullopt},
      {"unchanged, second session", cookie(11), "", "", "", std::nullopt},
      {"locked before joining", cookie(12), "", "", "UPDATE user SET locked = 1 WHERE id = 12", "account locked"},
  };
  // The change once every client is connected (a loaded machine starts them slowly).
  const auto clients = connected(cases, 8000);
  ASSERT_EQ(clients.size(), std::size(cases));
  // Each case from its own change (or the last one before it): on a busy
  // disk each commit can take a few hundred ms, so the last change is stored
  // well after the first.
  std::vector<std::pair<std::int64_t, std::int64_t>> changed(std::size(cases));
  std::pair<std::int64_t, std::int64_t> last{wall_ms(), wall_ms()};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].change.empty()) {
      last.first = wall_ms();
      ASSERT_TRUE(db.db.execute(cases[i].change)) << cases[i].name;
      last.second = wall_ms();
    }
    changed[i] = last;
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto& c = cases[i];
    auto r = clients[i]->finish();
    auto close = std::find_if(r.events.begin(), r.events.end(), [](const json& e) { return e["type"] == "close"; });
    if (!c.reason) {
      EXPECT_EQ(close, r.events.end()) << c.name;
      continue;
    }
    expect_policy_close(r, *c.reason, changed[i].first, changed[i].second, c.name);
  }
  const std::string log = log_text();
  for (const char* line : {"warning Closing WebSocket session of account 7 in room 7: account locked\n",
                           "warning Closing WebSocket session of account 9 in room 11: room not allowed\n",
                           "warning Closing WebSocket session of account 10 in room L: account not found\n",
                           "warning Closing WebSocket session of account 12 in room 0: account locked\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// Logout and a new password end the sessions of the sign-ins they end, at
// their next check, whether joined or not.
TEST_F(UpgradeTest, SessionsOfEndedSignInsClose) {
  account(13);
  account(14);
  account(15);
  const std::string out = cookie(13), changed = cookie(14), before_join = cookie(15);
  struct Case {
    std::string name, cookie, room, app_user;
    std::function<void()> end;
  } cases[] = {
      {"signed out", out, "13", "13", [&] { ledger->end(sign_in(out)); }},
      {"password changed", changed, "L", "14", [&] { ledger->end_all(14); }},
      {"signed out before joining", before_join, "", "", [&] { ledger->end(sign_in(before_join)); }},
  };
  const auto clients = connected(cases, 10000);
  ASSERT_EQ(clients.size(), std::size(cases));
  const auto ended = wall_ms();
  for (const auto& c : cases) c.end();
  const auto done = wall_ms();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto& c = cases[i];
    expect_policy_close(clients[i]->finish(), "session ended", ended, done, c.name);
  }
  const std::string log = log_text();
  for (const char* line : {"warning Closing WebSocket session of account 13 in room 13: session ended\n",
                           "warning Closing WebSocket session of account 14 in room L: session ended\n",
                           "warning Closing WebSocket session of account 15 in room 0: session ended\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// A message after the change is refused at once, before it is served.
TEST_F(UpgradeTest, AMessageAfterTheChangeIsNotServed) {
  account(7);
  // The change once the session has started (a loaded machine starts the client slowly).
  orv_test::LogCapture debug("orv_ws::session", spdlog::level::debug);
  Client client(url(), cookie(7), 2500, json::array({{{"at", 1400}, {"send", R"(["refresh_devices",null])"}}}));
  ASSERT_TRUE(started(debug, 1));
  ASSERT_TRUE(db.db.execute("UPDATE user SET locked = 1 WHERE id = 7"));
  auto r = client.finish();
  EXPECT_TRUE(r.closed()) << r.events.dump();
  EXPECT_TRUE(state_->dispatched().empty()) << state_->dispatched().size();
}

// An upgrade from a page of another origin is refused before the account is
// looked at; one without an Origin header (no browser) is served. A page of
// the host the upgrade names, on the HTTP server's port (5000), is the
// server's own.
TEST_F(UpgradeTest, PagesOfOtherOriginsAreRefused) {
  account(7);
  account(8, 1, true);
  orv_test::LogCapture warnings("orv_app_lib::server", spdlog::level::warn);
  const std::string evil = "Origin: https://evil.example\r\n";
  const std::string ws_port = std::to_string(server->port());
  const std::string by_name = "lab.test:" + ws_port;
  struct Case {
    std::string name, headers;
    int status;
    std::string host = "";
  } cases[] = {
      {"the page opened by name", "Origin: http://LAB.test:5000\r\n" + cookie_line(7), 101, by_name},
      {"the page opened by address", "Origin: http://192.0.2.10:5000\r\n" + cookie_line(7), 101,
       "192.0.2.10:" + ws_port},
      {"the page by name, no cookie", "Origin: http://lab.test:5000\r\n", 401, by_name},
      {"the host on another port", "Origin: http://lab.test:5001\r\n" + cookie_line(7), 403, by_name},
      {"the host over https", "Origin: https://lab.test:5000\r\n" + cookie_line(7), 403, by_name},
      {"another host", "Origin: http://evil.test:5000\r\n" + cookie_line(7), 403, by_name},
      {"the host, port 80 left out", "Origin: http://lab.test\r\n" + cookie_line(7), 403, by_name},
      {"no Origin header", cookie_line(7), 101},
      {"the server's own page", "Origin: http://localhost:5000\r\n" + cookie_line(7), 101},
      {"own page, other spelling", "Origin: HTTP://127.0.0.1:5000/\r\n" + cookie_line(7), 101},
      {"a listed origin", "Origin: https://lab.example.org\r\n" + cookie_line(7), 101},
      {"foreign page", evil + cookie_line(7), 403},
      {"foreign page, no cookie", evil, 403},
      {"foreign page, locked account", evil + cookie_line(8), 403},
      {"another port of the host", "Origin: http://localhost:5001\r\n" + cookie_line(7), 403},
      {"opaque origin", "Origin: null\r\n" + cookie_line(7), 403},
      {"empty origin", "Origin: \r\n" + cookie_line(7), 403},
      {"a listed and a foreign one", "Origin: https://lab.example.org\r\n" + evil + cookie_line(7), 403},
      {"quote in the origin", "Origin: https://a\"b.example\r\n" + cookie_line(7), 403},
      // Not read as a request at all: closed without a reply.
      {"control byte in the origin", std::string("Origin: https://a\x01") + "b.example\r\n" + cookie_line(7), 0},
      {"NUL in the origin", std::string("Origin: https://a\0b.example\r\n", 29) + cookie_line(7), 0},
  };
  for (const auto& c : cases) {
    RawWs ws(server->port(), c.headers, 0, c.host);
    EXPECT_EQ(ws.status(), c.status) << c.name << "\n" << ws.reply();
    if (c.status == 101) continue;
    if (c.status == 0) {
      EXPECT_TRUE(ws.reply().empty() && ws.tcp().closed()) << c.name;
      continue;
    }
    // An empty body, then the connection ends.
    EXPECT_NE(ws.reply().find("\r\nContent-Length: 0\r\n"), std::string::npos) << c.name << "\n" << ws.reply();
    EXPECT_EQ(ws.tcp().read_for(), "") << c.name;
    EXPECT_TRUE(ws.tcp().closed()) << c.name;
  }
  const std::string log = warnings.text();
  for (const char* line : {"warning Refused WebSocket upgrade from origin \"https://evil.example\"\n",
                           "warning Refused WebSocket upgrade from origin \"null\"\n",
                           "warning Refused WebSocket upgrade from origin \"\"\n",
                           "warning Refused WebSocket upgrade from origin \"https://a\\\"b.example\"\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST_F(UpgradeTest, ARefusedOriginIsLoggedAtMostOnceASecond) {
  orv_test::LogCapture warnings("orv_app_lib::server", spdlog::level::warn);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    RawWs ws(server->port(), "Origin: https://evil.example\r\n");
    ASSERT_EQ(ws.status(), 403);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // Each refusal line, and each line counting those left out, at most once a second.
  std::size_t refusals = 0, counts = 0;
  for (const auto& line : warnings.lines()) {
    refusals += line == "warning Refused WebSocket upgrade from origin \"https://evil.example\"";
    counts += line.ends_with(" refusals of origin \"https://evil.example\" left out");
  }
  EXPECT_GE(refusals, 1u);
  EXPECT_EQ(refusals + counts, warnings.lines().size()) << warnings.text();
  EXPECT_LE(refusals, static_cast<std::size_t>(seconds.count()) + 1) << warnings.text();
  EXPECT_LE(counts, static_cast<std::size_t>(seconds.count()) + 1) << warnings.text();
}

// Sessions closed by their client one after another give back their slots
// at once, the listener's and their sign-in's: 300 stay far past both caps.
TEST_F(UpgradeTest, ClosedSessionsGiveTheirSlotsBackAtOnce) {
  account(7);
  const std::string line = cookie_line(7);
  // Each ends as its client goes; the next upgrade may come before that is seen.
  const auto upgraded = [&] { return RawWs(server->port(), line).status() == 101; };
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(orv_test::eventually(upgraded)) << i;
  EXPECT_TRUE(orv_test::eventually(upgraded));
}

// At most 32 open sessions per sign-in and 128 per account in all, counted
// from the upgrade on, so a burst cannot pass the limit; no sign-in of a
// shared account fills it for the others, and no limit per client address.
TEST_F(UpgradeTest, ASignInHoldsThirtyTwoSessionsAndAnAccountAHundredTwentyEight) {
  account(7);
  account(8);
  account(9);
  orv_test::LogCapture warnings("orv_ws::server", spdlog::level::warn);
  const auto start = std::chrono::steady_clock::now();
  const std::string first = cookie_line(7);
  std::vector<std::unique_ptr<RawWs>> burst;
  for (int i = 0; i < 40; ++i) burst.push_back(std::make_unique<RawWs>(server->port(), first));
  int accepted = 0, refused = 0;
  for (auto& ws : burst) {
    const int status = ws->status();
    if (status == 101) ++accepted;
    if (status != 429) continue;
    ++refused;
    EXPECT_NE(ws->reply().find("\r\nContent-Length: 0\r\n"), std::string::npos) << ws->reply();
  }
  EXPECT_EQ(accepted, 32);
  EXPECT_EQ(refused, 8);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const auto lines = warnings.lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds.count()) + 1) << warnings.text();
  for (const auto& l : lines) EXPECT_EQ(l, "warning WebSocket session limit reached for account 7");

  // Another sign-in of the same account, and another account from the same address, are served.
  EXPECT_EQ(RawWs(server->port(), cookie_line(7)).status(), 101);
  EXPECT_EQ(RawWs(server->port(), cookie_line(8)).status(), 101);
  // A session that ends frees its place.
  auto open = std::find_if(burst.begin(), burst.end(), [](auto& ws) { return ws->status() == 101; });
  ASSERT_NE(open, burst.end());
  open->reset();
  EXPECT_TRUE(orv_test::eventually([&] { return RawWs(server->port(), first).status() == 101; }));
  burst.clear();

  // Five sign-ins of one account, 32 upgrades each: 128 sessions in all.
  std::vector<std::unique_ptr<RawWs>> many;
  std::vector<int> per_sign_in(5, 0);
  for (int s = 0; s < 5; ++s) {
    const std::string line = cookie_line(9);
    for (int i = 0; i < 32; ++i) {
      auto& ws = *many.emplace_back(std::make_unique<RawWs>(server->port(), line));
      if (ws.status() == 101) ++per_sign_in[s];
    }
  }
  EXPECT_EQ(per_sign_in, (std::vector<int>{32, 32, 32, 32, 0}));
}

}  // namespace
}  // namespace orv_ws_test::upgrade_test
