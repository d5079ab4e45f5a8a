// One session's frames leave in the order they were handed to it, and a
// client's burst of requests is slowed, not cut: reading pauses while the
// client's queue is full, and only a client that stops reading is closed,
// after every message it sent has been handled.
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "common/system/system_settings.hpp"
#include "fake_state.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_test/log.hpp"
#include "ws_fixture.hpp"

namespace orv_ws_test::push_order_test {
namespace {

namespace ev = orv_events::events;
using std::chrono::milliseconds;

json payload_of(const json& event) {
  return json::parse(json::parse(event["data"].get<std::string>())[1].get<std::string>());
}

// The server messages of a raw connection's bytes, fragments joined: (opcode, payload).
std::vector<std::pair<int, std::string>> server_frames(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  bool whole = true;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    std::size_t len = b(1) & 0x7f, head = 2;
    if (len == 126) {
      if (at + 4 > bytes.size()) break;
      len = (std::size_t(b(2)) << 8) | b(3);
      head = 4;
    } else if (len == 127) {
      if (at + 10 > bytes.size()) break;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | b(i);
      head = 10;
    }
    if (at + head + len > bytes.size()) break;
    if (whole)
      out.emplace_back(b(0) & 0x0f, bytes.substr(at + head, len));
    else
      out.back().second += bytes.substr(at + head, len);
    whole = (b(0) & 0x80) != 0;
    at += head + len;
  }
  return out;
}

class PushOrderTest : public WsFixture {
 protected:
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  // The bus's receivers: the fake state's own and one per room with tasks.
  bool rooms_subscribed(std::size_t n) {
    return orv_test::eventually([&] { return state->ch.sender.receiver_count() == n + 1; }, milliseconds(10000));
  }
};

// Pairs of pushes sent back to back, as two configuration changes of one
// device are: each run's 2,000 frames reach the client all and in order.
TEST_F(PushOrderTest, BackToBackPushesArriveInTheOrderSent) {
  start(state);
  account(3);
  constexpr int kPairs = 1000;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    Client c(url(), cookie(3), 60000,
             json::array({{{"at", 0}, {"send", join("3", "3")}},
                          {{"until_frame", {{"name", "end_of_run"}, {"contains", "end_of_run"}}}}}));
    ASSERT_TRUE(rooms_subscribed(1));
    for (int i = 0; i < 2 * kPairs; ++i) {
      // Paced as the server's own publishers are: nothing is lost to the ring.
      while (!state->ch.sender.has_room()) std::this_thread::sleep_for(milliseconds(1));
      const std::string payload = json{{"device", {{"pair", i / 2}, {"seq", i}}}}.dump();
      ASSERT_TRUE(state->ch.send(
          ev::messages::TxWebSocketMessage{UserId::user(3), json::array({"get_device", payload}).dump()}));
    }
    ASSERT_TRUE(
        state->ch.send(ev::messages::TxWebSocketMessage{UserId::user(3), json::array({"end_of_run", "{}"}).dump()}));
    auto r = c.finish();
    EXPECT_FALSE(r.closed());
    // Each frame follows the one sent before it; the run's end comes last.
    auto pushes = r.frames("get_device");
    EXPECT_EQ(pushes.size(), std::size_t(2 * kPairs));
    int out_of_order = 0;
    for (std::size_t i = 0; i < pushes.size(); ++i)
      if (payload_of(pushes[i])["device"]["seq"] != i) ++out_of_order;
    EXPECT_EQ(out_of_order, 0);
    // The room goes before the next run's client joins.
    ASSERT_TRUE(rooms_subscribed(0));
  }
}

// 10,000 configuration changes of one simulated valve sent at once: the
// session stops reading while the client's queue is full and reads on as the
// client takes its pushes, so every action is applied, in order, and the
// client stays connected.
TEST_F(PushOrderTest, BurstOfActionsIsAllAppliedInOrder) {
  orv_app_lib::state::AppState app(4096, common::system::SystemSettings::default_settings());
  auto id = app.setup(UserId::user(5)).add_sim_device("solenoid_valve", UserId::user(5), false);
  ASSERT_TRUE(id.has_value());
  start(orv_ws::server::state_link(app));
  account(5);
  constexpr int kActions = 10000;
  const std::string last = "burst-" + std::to_string(kActions - 1);
  const json actions = json::array({{{"at", 0}, {"send", join("5", "5")}},
                                    {{"at", 0},
                                     {"send_numbered",
                                      {{"before", R"(["device_action",{"device_id":)" + std::to_string(*id) +
                                                      R"(,"action":0,"command":{"base":{"name":"burst-)"},
                                       {"after", R"("}}}])"},
                                       {"count", kActions}}}},
                                    {{"until_frame", {{"name", "get_device"}, {"contains", last + "\\\""}}}}});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Client(url(), cookie(5), 120000, actions).finish();
  std::printf("burst of %d actions: %.1f s\n", kActions,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_FALSE(r.closed());
  auto pushes = r.frames("get_device");
  ASSERT_EQ(pushes.size(), std::size_t(kActions));
  int out_of_place = 0;
  for (int i = 0; i < kActions; ++i)
    if (payload_of(pushes[i])["device"]["base"]["name"] != "burst-" + std::to_string(i)) ++out_of_place;
  EXPECT_EQ(out_of_place, 0);
  auto device = app.get_device_list(UserId::user(5)).get(static_cast<std::uint8_t>(*id));
  ASSERT_TRUE(device && (*device)->device);
  auto record = (*device)->device->to_json();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["base"]["name"], last);
}

// A client that sends and then reads nothing: the session reads no further
// message while the client's queue is full; once nothing has gone out to it
// for the stall's length it is closed with 1013, and every message it sent
// is still read and handled, in order, before its connection goes.
TEST_F(PushOrderTest, ClientThatStopsReadingIsClosedAfterItsMessagesAreHandled) {
  // A connection reset under the sends fails them, not the test binary.
  std::signal(SIGPIPE, SIG_IGN);
  state->echo_actions = true;
  client_queue = 64;
  client_stall_ms = 500;
  start(state);
  account(3);
  orv_test::LogCapture log("orv_ws::session", spdlog::level::warn);
  RawWs stuck(server->port(), cookie_line(3), 2048);
  // Little of what it sends waits on its side: the most waits in its sends.
  const int send_buffer = 8192;
  ::setsockopt(stuck.tcp().fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  ASSERT_EQ(stuck.status(), 101) << stuck.reply();
  stuck.send_text(join("3", "3"));
  ASSERT_TRUE(rooms_subscribed(1));
  // Twice what the queue and the socket buffers (4 MiB at most) hold of
  // their echoes; the last sends wait until the session reads again.
  constexpr int kSent = 1000;
  const std::string pad(8000, 'p');
  for (int i = 0; i < kSent; ++i) stuck.send_text(json::array({"device_action", {{"n", i}, {"pad", pad}}}).dump());
  ASSERT_TRUE(orv_test::eventually([&] { return state->actions().size() == kSent + 0u; }, milliseconds(30000)))
      << state->actions().size();
  const std::string text = log.text();
  EXPECT_NE(text.find("Closing WebSocket session "), std::string::npos) << text;
  EXPECT_NE(text.find(" in room 3: not reading, "), std::string::npos) << text;
  const auto handled = state->actions();
  for (int i = 0; i < kSent; ++i) EXPECT_EQ(handled[i]["n"], i);

  // The frames it left unread, then the close frame; then the connection goes.
  const auto frames = server_frames(stuck.tcp().read_for(milliseconds(5000)));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().first, 0x8);
  ASSERT_GE(frames.back().second.size(), 2u);
  EXPECT_EQ(
      (static_cast<unsigned char>(frames.back().second[0]) << 8) | static_cast<unsigned char>(frames.back().second[1]),
      1013);
  // The pushes it took are whole and in the order of its actions.
  int last = -1;
  for (const auto& [op, payload] : frames) {
    if (op != 0x1) continue;
    auto f = json::parse(payload);
    if (f[0] != "get_device") continue;
    const int n = json::parse(f[1].get<std::string>())["n"];
    EXPECT_EQ(n, last + 1);
    last = n;
  }
}

}  // namespace
}  // namespace orv_ws_test::push_order_test
