// The connection cap at the upgrade: a new connection takes the place of the
// one that has waited longest in its upgrade request, never of a session.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fake_state.hpp"
#include "orv_test/net.hpp"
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

TEST_F(UpgradeCapTest, TheOldestUnfinishedUpgradeMakesRoomNeverASession) {
  account(7);
  // A session first: it has been open longest, and stays.
  Client session(url(), cookie(7), 6000, json::array());
  std::this_thread::sleep_for(1500ms);
  // Then 255 upgrade requests that never end, the first two a little apart.
  std::vector<std::unique_ptr<orv_test::Client>> stalled;
  for (int i = 0; i < 255; ++i) {
    stalled.push_back(std::make_unique<orv_test::Client>(server->port()));
    ASSERT_TRUE(stalled.back()->ok());
    stalled.back()->send("GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    if (i < 2) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  // Two more clients, one after the other while the first stays: each is
  // served in the place of the oldest stalled one.
  const auto t0 = std::chrono::steady_clock::now();
  Client first(url(), cookie(7), 2500, json::array());
  stalled[0]->read_for(3000ms);
  EXPECT_TRUE(stalled[0]->closed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto second = Client(url(), cookie(7), 300, json::array()).finish();
  stalled[1]->read_for(3000ms);
  EXPECT_TRUE(stalled[1]->closed());
  auto one = first.finish();
  for (const auto& r : {one, second}) {
    ASSERT_FALSE(r.messages().empty());
    EXPECT_EQ(r.messages()[0], json::array({"joined", json{{"user_id", "0"}}.dump()}).dump());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  stalled[2]->read_for(10ms);
  EXPECT_FALSE(stalled[2]->closed());
  EXPECT_FALSE(session.finish().closed());
}

}  // namespace
}  // namespace orv_ws_test::upgrade_cap_test
