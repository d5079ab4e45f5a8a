// The listener's places: connections in their upgrade request, where a new
// one takes the place of the one waiting longest, never of a session; and
// sessions, shared over accounts and then their sign-ins, where an account
// or sign-in holding none takes the place of the newest session of the one
// holding most, which is told to try again later.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "fake_state.hpp"
#include "orv_test/net.hpp"
#include "session.hpp"
#include "ws_fixture.hpp"

namespace orv_ws_test::upgrade_cap_test {
namespace {

using namespace std::chrono_literals;

class UpgradeCapTest : public WsFixture {
 protected:
  void SetUp() override { start(state_); }
  void TearDown() override { server.reset(); }
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
};

// The code of the first close frame among the server's frames, if any.
std::optional<int> close_code(const std::string& frames) {
  std::size_t at = 0;
  while (at + 2 <= frames.size()) {
    const auto opcode = static_cast<unsigned char>(frames[at]) & 0x0f;
    std::size_t n = static_cast<unsigned char>(frames[at + 1]) & 0x7f;
    std::size_t head = 2;
    if (n == 126 || n == 127) {
      const std::size_t bytes = n == 126 ? 2 : 8;
      if (at + 2 + bytes > frames.size()) return std::nullopt;
      n = 0;
      for (std::size_t i = 0; i < bytes; ++i) n = n << 8 | static_cast<unsigned char>(frames[at + 2 + i]);
      head += bytes;
    }
    if (at + head + n > frames.size()) return std::nullopt;
    if (opcode == 0x8 && n >= 2)
      return static_cast<unsigned char>(frames[at + head]) << 8 | static_cast<unsigned char>(frames[at + head + 1]);
    at += head + n;
  }
  return std::nullopt;
}

TEST_F(UpgradeCapTest, TheOldestUnfinishedUpgradeMakesRoomNeverASession) {
  account(7);
  // A session first: it has been open longest, and stays.
  RawWs session(server->port(), cookie_line(7));
  ASSERT_EQ(session.status(), 101) << session.reply();
  // Then upgrade requests that never end, as many as their places, the first
  // two a little apart.
  std::vector<std::unique_ptr<orv_test::Client>> stalled;
  for (std::size_t i = 0; i < orv_ws::session::kUpgrading; ++i) {
    stalled.push_back(std::make_unique<orv_test::Client>(server->port()));
    ASSERT_TRUE(stalled.back()->ok());
    stalled.back()->send("GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    if (i < 2) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  // Two more clients, one after the other while the first stays: each is
  // served in the place of the oldest stalled one.
  const auto t0 = std::chrono::steady_clock::now();
  RawWs first(server->port(), cookie_line(7));
  EXPECT_EQ(first.status(), 101) << first.reply();
  stalled[0]->read_for(3000ms);
  EXPECT_TRUE(stalled[0]->closed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Its first message: its session runs, and its place among the upgrades
  // is free again. One more stalled request takes it.
  const auto& head = first.reply();
  ASSERT_TRUE(head.size() > head.find("\r\n\r\n") + 4 || !first.tcp().read_n(1, 5000ms).empty());
  stalled.push_back(std::make_unique<orv_test::Client>(server->port()));
  stalled.back()->send("GET /ws/ HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(300ms);
  auto second = Client(url(), cookie(7), 300, json::array()).finish();
  stalled[1]->read_for(3000ms);
  EXPECT_TRUE(stalled[1]->closed());
  ASSERT_FALSE(second.messages().empty());
  EXPECT_EQ(second.messages()[0], json::array({"joined", json{{"user_id", "0"}}.dump()}).dump());
  EXPECT_FALSE(first.tcp().peer_ended());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  stalled[2]->read_for(10ms);
  EXPECT_FALSE(stalled[2]->closed());
  EXPECT_FALSE(close_code(session.tcp().read_for(100ms)));
  EXPECT_FALSE(session.tcp().peer_ended());
}

// A burst of more upgrades than their places, every request in flight at
// once: the connections past the cap wait for a place instead of closing the
// ones before them, and every upgrade is served.
TEST_F(UpgradeCapTest, ABurstOfUpgradesIsServedWhole) {
  constexpr int kAccounts = 5, kPerAccount = 30;
  std::vector<std::unique_ptr<orv_test::Client>> burst;
  for (int a = 0; a < kAccounts; ++a) {
    account(30 + a);
    const auto line = cookie_line(30 + a);
    for (int i = 0; i < kPerAccount; ++i) {
      burst.push_back(std::make_unique<orv_test::Client>(server->port()));
      // The head without its last line: the request stays in flight.
      burst.back()->send(
          "GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
          line);
    }
  }
  std::this_thread::sleep_for(300ms);
  for (auto& c : burst) c->send("\r\n");
  int served = 0;
  for (auto& c : burst) {
    const auto head = c->read_n(12, 15000ms);
    if (head.rfind("HTTP/1.1 101", 0) == 0) ++served;
  }
  EXPECT_EQ(served, kAccounts * kPerAccount);
}

// One person signed in four times as the shared guest and four times as
// themselves, 32 sessions a sign-in: the whole listener. The administrator
// and a fresh guest are still served, each in the place of the newest
// session of the account (then the sign-in) holding most, which sees 1013.
TEST_F(UpgradeCapTest, AFullListenerServesAnAccountOrSignInHoldingNone) {
  const int guest = account(20), own = account(21), admin = account(22, 2);
  std::vector<std::unique_ptr<RawWs>> fill;
  for (const int id : {guest, own})
    for (int s = 0; s < 4; ++s) {
      const auto line = cookie_line(id);
      for (std::size_t i = 0; i < orv_ws::session::kSessionsPerSignIn; ++i) {
        fill.push_back(std::make_unique<RawWs>(server->port(), line));
        ASSERT_EQ(fill.back()->status(), 101) << id << " " << s << " " << i;
        // Its first message: the session runs, and may give its place.
        const auto& head = fill.back()->reply();
        ASSERT_TRUE(head.size() > head.find("\r\n\r\n") + 4 || !fill.back()->tcp().read_n(1, 5000ms).empty());
      }
    }
  ASSERT_EQ(fill.size(), orv_ws::session::kSessions);

  // The administrator: its account holds none. The guest and the user hold
  // as many; the newest session of the two goes, the user's last.
  RawWs admin_ws(server->port(), "Cookie: " + cookie(admin, true) + "\r\n");
  EXPECT_EQ(admin_ws.status(), 101) << admin_ws.reply();
  // A fresh guest: its sign-in holds none; the guest account is at its own
  // cap, so the newest session of its sign-in holding most goes, the last of
  // the fourth.
  RawWs fresh(server->port(), cookie_line(guest));
  EXPECT_EQ(fresh.status(), 101) << fresh.reply();

  const std::size_t user_last = fill.size() - 1, guest_last = fill.size() / 2 - 1;
  for (const auto i : {user_last, guest_last}) {
    const auto frames = fill[i]->tcp().read_n(1u << 20, 5000ms);
    EXPECT_TRUE(fill[i]->tcp().closed()) << i;
    EXPECT_EQ(close_code(frames), 1013) << i;
  }
  for (std::size_t i = 0; i < fill.size(); i += 17)
    if (i != user_last && i != guest_last) {
      EXPECT_FALSE(fill[i]->tcp().peer_ended()) << i;
    }
  EXPECT_FALSE(admin_ws.tcp().peer_ended());
  EXPECT_FALSE(fresh.tcp().peer_ended());
}

}  // namespace
}  // namespace orv_ws_test::upgrade_cap_test
