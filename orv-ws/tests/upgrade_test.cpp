// Upgrade with the web layer's session cookie, and who may join which room.
#include "fake_state.hpp"
#include "ws_fixture.hpp"

namespace orv_ws_test {
namespace {

std::string joined(const std::string& user) {
  return json::array({"joined", json{{"user_id", user}}.dump()}).dump();
}

class UpgradeTest : public WsFixture {
 protected:
  void SetUp() override { start(std::make_shared<FakeState>()); }
};

TEST_F(UpgradeTest, NeedsTheSessionCookieAtTheEndpoint) {
  account(7);
  orv_app_lib::server::session::CookieCodec other(orv_app_lib::server::session::random_key());
  const std::string no_uid = "sessionid=" + orv_app_lib::server::session::CookieCodec(key).seal({{"x", "1"}});
  struct Case {
    std::string name, path, cookie;
    std::optional<int> refused;
  } cases[] = {
      {"no cookie", "/ws/", "", 401},
      {"garbage cookie", "/ws/", "sessionid=abc", 401},
      {"another key", "/ws/", "sessionid=" + other.seal({{"uid", R"({"id":7,"username":"u","is_admin":false,"is_anonymous":false})"}}), 401},
      {"no account in the session", "/ws/", no_uid, 401},
      {"other path", "/api/", cookie(7), 404},
      {"signed in", "/ws/", cookie(7), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Client(url(c.path), c.cookie, 300, json::array()).finish();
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
      {"locked account", cookie(8), join("8", "8"), std::nullopt},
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
}

}  // namespace
}  // namespace orv_ws_test
