// The room registry on its own loop, with stand-in clients.
#include <gtest/gtest.h>

#include "fake_state.hpp"
#include "registry.hpp"

namespace orv_ws_test::registry_test {
namespace {

using orv_ws::server::WsServer;

// Records the frames it accepts, so a test can compare contents and order; once `got` holds `room`
// frames, deliver returns false and stores nothing.
struct StubClient : orv_ws::message::Client {
  std::vector<std::string> got;
  std::size_t room = 1000;  // frames it takes before it is full
  bool deliver(std::shared_ptr<const std::string> text, orv_ws::message::Handoff&) override {
    if (got.size() >= room) return false;
    got.push_back(*text);
    return true;
  }
};

struct RegistryTest : ::testing::Test {
  boost::asio::io_context ioc;
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  WsServer reg{ioc, 100, 100};

  // The callback writes into the local `id`, so the loop is polled before returning; an id of 0
  // would mean it never ran.
  std::uint64_t join(const UserId& u, std::shared_ptr<StubClient> c) {
    std::uint64_t id = 0;
    reg.join({u, u, c}, state, [&](std::uint64_t i) { id = i; });
    ioc.poll();
    // A poll that runs out of work leaves the io_context stopped, and without restart the next
    // poll would return at once and run nothing.
    ioc.restart();
    return id;
  }
  std::vector<std::string> rooms() {
    std::vector<std::string> out;
    reg.list_rooms([&](std::vector<UserId> ids) {
      for (auto& u : ids) out.push_back(u.to_string());
    });
    ioc.poll();
    ioc.restart();
    return out;
  }
  void flush() {
    ioc.poll();
    ioc.restart();
  }
};

TEST_F(RegistryTest, TakenClientIdIsReplaced) {
  auto a = std::make_shared<StubClient>();
  auto id = reg.add_client_to_room(UserId::user(0), 5, a);
  EXPECT_EQ(id, 5u);
  // Id 5 is already held in room 0, so the registry has to hand out a different one.
  EXPECT_NE(reg.add_client_to_room(UserId::user(0), 5, a), 5u);
}

TEST_F(RegistryTest, FullClientIsDroppedFromItsRoom) {
  auto slow = std::make_shared<StubClient>();
  auto fast = std::make_shared<StubClient>();
  // Both places go to "joined" frames, its own and then fast's, so m0 is the first frame refused.
  slow->room = 2;
  join(UserId::user(0), slow);  // its own "joined"
  join(UserId::user(0), fast);  // slow's second frame
  for (int i = 0; i < 3; ++i) reg.send({UserId::user(0), "m" + std::to_string(i), 0});
  flush();
  EXPECT_EQ(slow->got.size(), 2u);
  EXPECT_EQ(fast->got, (std::vector<std::string>{R"(["joined","{\"user_id\":\"0\"}"])", "m0", "m1", "m2"}));
  // With space again, a missing "later" can only mean that slow left the room, not that it was
  // still full.
  slow->room = 100;
  reg.send({UserId::user(0), "later", 0});
  flush();
  EXPECT_EQ(slow->got.size(), 2u);  // gone until it joins again
}

TEST_F(RegistryTest, LastLeaveRemovesTheRoomButNotRoomZero) {
  auto a = std::make_shared<StubClient>();
  auto b = std::make_shared<StubClient>();
  auto z = std::make_shared<StubClient>();
  auto zid = join(UserId::user(0), z);
  auto ia = join(UserId::user(3), a);
  auto ib = join(UserId::user(3), b);
  EXPECT_EQ(rooms(), (std::vector<std::string>{"0", "3"}));
  reg.leave({UserId::user(3), ia});
  // Client b is still in room 3, so neither this leave nor a's may remove the room.
  reg.leave({UserId::user(3), 12345});  // unknown ids are ignored
  flush();
  EXPECT_EQ(rooms(), (std::vector<std::string>{"0", "3"}));
  reg.leave({UserId::user(3), ib});
  // Room 0 loses its only client here too, yet it must stay listed while room 3 goes.
  reg.leave({UserId::user(0), zid});
  flush();
  EXPECT_EQ(rooms(), (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace orv_ws_test::registry_test
