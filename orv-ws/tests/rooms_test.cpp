// Rooms over real connections: timed pushes, handler messages, recorded
// values, room listing and the request dispatch of a connection.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "fake_state.hpp"
#include "ws_fixture.hpp"
#include "orv_test/log.hpp"

namespace orv_ws_test::rooms_test {
namespace {

namespace ev = orv_events::events;

class RoomsTest : public WsFixture {
 protected:
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  void SetUp() override {
    start(state);
    account(3);
    account(4);
    account(9, 2);
  }
  // Waits until a room with timed tasks has subscribed to the broadcast.
  void wait_for_rooms(std::size_t n) {
    for (int i = 0; i < 300 && state->ch.sender.receiver_count() < n + 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(state->ch.sender.receiver_count(), n + 1);
  }
};

json payload_of(const json& event) {
  return json::parse(json::parse(event["data"].get<std::string>())[1].get<std::string>());
}

TEST_F(RoomsTest, JoinedRoomGetsLivePushesAtOnceThenEveryInterval) {
  state->set_live(UserId::user(3), R"({"devices":{"1":{"on":true}},"session_timestamp":null})");
  Client c(url(), cookie(3), 700, json::array({{{"at", 0}, {"send", join("3", "3")}}}));
  wait_for_rooms(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A changed record goes out from the next push on.
  state->set_live(UserId::user(3), R"({"devices":{"1":{"on":false}},"session_timestamp":7})");
  auto r = c.finish();
  auto joins = r.frames("joined");
  auto pushes = r.frames("setup_refreshed");
  ASSERT_EQ(joins.size(), 2u);  // room 0 on connect, then room 3
  ASSERT_GE(pushes.size(), 5u);
  EXPECT_LT(pushes[0]["t"].get<int>() - joins[1]["t"].get<int>(), 50);
  EXPECT_EQ(payload_of(pushes[0]), json::parse(R"({"devices":{"1":{"on":true}},"session_timestamp":null})"));
  EXPECT_EQ(payload_of(pushes.back()), json::parse(R"({"devices":{"1":{"on":false}},"session_timestamp":7})"));
  // Every interval: the median gap near 100 ms, none long enough to be a missed tick.
  std::vector<int> gaps;
  for (std::size_t i = 2; i < pushes.size(); ++i)
    gaps.push_back(pushes[i]["t"].get<int>() - pushes[i - 1]["t"].get<int>());
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 100, 40);
  EXPECT_LE(gaps.back(), 250);
}

TEST_F(RoomsTest, UserWithoutLiveStateGetsNoPushes) {
  auto r = run(cookie(4), 400, json::array({{{"at", 0}, {"send", join("4", "4")}}}));
  EXPECT_EQ(r.frames("joined").size(), 2u);
  EXPECT_TRUE(r.frames("setup_refreshed").empty());
}

TEST_F(RoomsTest, HandlerFramesAndRecordedValuesReachOnlyTheirRoom) {
  Client a(url(), cookie(3), 900, json::array({{{"at", 0}, {"send", join("3", "3")}}}));
  Client b(url(), cookie(4), 900, json::array({{{"at", 0}, {"send", join("4", "4")}}}));
  wait_for_rooms(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  for (int i = 0; i < 10; ++i) {
    ev::messages::DeviceRecordableUpdatedMessage m{UserId::user(3), 1, {{std::uint8_t(0), common::json::Json(i)}}};
    ASSERT_TRUE(state->ch.send(m));
  }
  ASSERT_TRUE(state->ch.send(
      ev::messages::DeviceRecordableUpdatedMessage{UserId::user(4), 2, {{std::uint8_t(5), common::json::Json(-1)}}}));
  // One pass's values of several devices: one one-entry map each, in the event's order.
  ASSERT_TRUE(state->ch.send(ev::messages::DeviceRecordableUpdatedMessage{
      UserId::user(4),
      9,
      {{std::uint8_t(9), common::json::Json::parse(R"({"v":[7,1.5]})")}, {std::uint8_t(2), common::json::Json(true)}}}));
  const std::string tx = json::array({"get_device", "{\"note\":\"\x01\"}"}).dump();
  ASSERT_TRUE(state->ch.send(ev::messages::TxWebSocketMessage{UserId::user(3), tx}));
  ASSERT_TRUE(state->ch.send(ev::messages::TxWebSocketMessage{UserId::user(0), "[\"nobody\",\"\"]"}));
  auto ra = a.finish();
  auto rb = b.finish();

  // The values go out at the room's ticks; one may fall between two sends,
  // so the frames' values are read in their order, whatever their number.
  const auto values = [](const ClientRun& r) {
    json d = json::array();
    for (const auto& f : r.frames("recordables_updated")) {
      const auto p = payload_of(f);
      EXPECT_EQ(p["u"], json::array());
      for (const auto& v : p["d"]) d.push_back(v);
    }
    return d;
  };
  json d = json::array();
  for (int i = 0; i < 10; ++i) d.push_back({{"0", i}});
  EXPECT_EQ(values(ra), d);
  auto got = ra.frames("get_device");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["data"], tx);

  EXPECT_EQ(values(rb), json::parse(R"([{"5":-1},{"9":{"v":[7,1.5]}},{"2":true}])"));
  EXPECT_TRUE(rb.frames("get_device").empty());
  EXPECT_TRUE(rb.frames("nobody").empty());
}

TEST_F(RoomsTest, ListRoomsAnswersPlainTextInRoomOrderAndEmptyRoomsGo) {
  Client a(url(), cookie(3), 3000, json::array({{{"at", 0}, {"send", join("3", "3")}}}));
  Client b(url(), cookie(4), 3000, json::array({{{"at", 0}, {"send", join("L", "4")}}}));
  wait_for_rooms(2);
  auto during = run(cookie(9), 300,
                    json::array({{{"at", 50}, {"send", R"({"request":"list_rooms","payload":null})"}}}));
  a.finish();
  b.finish();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto after = run(cookie(9), 300, json::array({{{"at", 50}, {"send", R"(["list_rooms",null])"}}}));
  auto plain = [](const ClientRun& r) {
    std::vector<std::string> out;
    for (const auto& m : r.messages())
      if (m.empty() || m[0] != '[') out.push_back(m);
    return out;
  };
  EXPECT_EQ(plain(during), (std::vector<std::string>{"0", "3", "L"}));
  EXPECT_EQ(plain(after), (std::vector<std::string>{"0"}));
}

TEST_F(RoomsTest, DispatchServesJoinedSessionsAndReportsErrorsToTheRoom) {
  auto r = run(cookie(3), 700,
               json::array({
                   {{"at", 0}, {"send", R"(["device_action",{"before":"join"}])"}},
                   {{"at", 0}, {"send", R"(["refresh_devices",{"force":false}])"}},
                   {{"at", 50}, {"send", join("3", "3")}},
                   {{"at", 150}, {"send", R"(  ["device_action",{"id":1}]  )"}},
                   {{"at", 150}, {"send", R"(["get_setup",{}])"}},
                   {{"at", 150}, {"send", R"(["no_such_request",{}])"}},
                   {{"at", 150}, {"send", "not json"}},
                   {{"at", 150}, {"send", ""}},
                   {{"at", 200}, {"send", R"(["clear_setup",{}])"}},
               }));
  EXPECT_FALSE(r.closed());
  EXPECT_EQ(state->dispatched(),
            (std::vector<std::string>{"refresh_devices@0/0", "device_action@3/3", "clear_setup@3/3"}));
  auto errors = r.frames("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["data"], json::array({"error", json("Boom(\"x\")").dump()}).dump());
  // Handler replies are not written back: only the room's frames arrive.
  for (const auto& m : r.messages()) {
    auto f = json::parse(m);
    EXPECT_TRUE(f[0] == "joined" || f[0] == "error") << m;
  }
}

TEST_F(RoomsTest, CloseFrameIsAnsweredWithItsCodeAndReason) {
  const struct {
    int code;
    std::string reason;
  } cases[] = {{4001, "bye"}, {1000, ""}, {3000, "zur\u00fcck \u2014 " + std::string(100, 'r')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = run(cookie(3), 500, json::array({{{"at", 50}, {"close", {{"code", c.code}, {"reason", c.reason}}}}}));
    ASSERT_TRUE(r.closed());
    EXPECT_EQ(r.events.back()["code"], c.code);
    EXPECT_EQ(r.events.back()["reason"], c.reason);
  }
}

TEST_F(RoomsTest, MessagesOverOneMebibyteCloseTheConnection) {
  auto r = run(cookie(3), 1500,
               json::array({{{"at", 0}, {"send_size", 1 << 20}}, {{"at", 200}, {"send_size", (1 << 20) + 1}}}));
  ASSERT_TRUE(r.closed());
  const int code = r.events.back()["code"].get<int>();
  EXPECT_TRUE(code == 1009 || code == 1006) << code;  // message too big
}

class SlowClientTest : public RoomsTest {
 protected:
  void SetUp() override {
    client_queue = 16;
    RoomsTest::SetUp();
  }
};

TEST_F(SlowClientTest, ClientFallingBehindIsClosedWithTryAgainLater) {
  orv_test::LogCapture out("orv_ws::session", spdlog::level::warn);

  // A client that reads again within the second gets the close frame after the
  // pending write; one that does not has its connection closed under it.
  const struct {
    int resume_at;
    int code;
  } cases[] = {{900, 1013}, {2600, 1006}};
  // Far more than the socket buffers and the queue hold.
  const std::string big = json::array({"get_device", std::string(256 * 1024, 'x')}).dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resume_at);
    out.clear();
    Client slow(url(), cookie(3), c.resume_at + 2000,
                json::array({{{"at", 0}, {"send", join("3", "3")}},
                             {{"at", 100}, {"pause", true}},
                             {{"at", c.resume_at}, {"resume", true}}}));
    wait_for_rooms(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(state->ch.send(ev::messages::TxWebSocketMessage{UserId::user(3), big}));
    auto r = slow.finish();
    ASSERT_TRUE(r.closed());
    EXPECT_EQ(r.events.back()["code"].get<int>(), c.code);
    const std::string text = out.text();
    EXPECT_NE(text.find("warning Closing WebSocket session "), std::string::npos) << text;
    // Closed with four times its queue waiting.
    EXPECT_NE(text.find(" in room 3: fallen behind, 64 frames unsent"), std::string::npos) << text;
    // The room is left before the next client joins.
    for (int i = 0; i < 300 && state->ch.sender.receiver_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A session's bad frames: ten error lines a second, then a count of the
// rest; another session's lines still go out and its requests are served.
TEST_F(RoomsTest, ErrorLinesOfASessionAreLimited) {
  orv_test::LogCapture log("orv_ws::session", spdlog::level::err);
  const std::string bad = R"(["no_such_request",{}])";
  json flood = json::array();
  for (int i = 0; i < 200; ++i) flood.push_back({{"at", 0}, {"send", bad}});
  flood.push_back({{"at", 1300}, {"send", bad}});
  Client noisy(url(), cookie(3), 1600, flood);
  auto quiet = run(cookie(4), 800,
                   json::array({{{"at", 0}, {"send", join("4", "4")}},
                                {{"at", 300}, {"send", bad}},
                                {{"at", 400}, {"send", R"(["device_action",{}])"}}}));
  noisy.finish();
  const std::string text = log.text();
  auto count = [&text](const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("error Request Error: "), 12u) << text;  // 10 and 1 of the noisy one, 1 of the quiet one
  EXPECT_EQ(count(" similar lines from WebSocket session 127.0.0.1:"), 2u) << text;
  EXPECT_EQ(count("error 1 similar lines from WebSocket session 127.0.0.1:"), 1u) << text;
  EXPECT_EQ(count("error 189 similar lines from WebSocket session 127.0.0.1:"), 1u) << text;
  const auto served = state->dispatched();
  EXPECT_NE(std::find(served.begin(), served.end(), "device_action@4/4"), served.end());
  EXPECT_FALSE(quiet.closed());
}

}  // namespace
}  // namespace orv_ws_test::rooms_test
