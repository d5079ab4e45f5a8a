// Every way a session ends, for a client that stopped reading while a write
// to it was pending: the server lives, the other client of the room keeps its
// pushes, and the stuck connection goes at the TCP level within five seconds.
#include <chrono>
#include <thread>

#include "fake_state.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "ws_fixture.hpp"

namespace orv_ws_test::session_end_test {
namespace {

using std::chrono::milliseconds;

// The live record of a room with 254 pumps: some 500 KiB every push.
std::string many_pumps() {
  json devices = json::object();
  for (int id = 1; id <= 254; ++id)
    devices[std::to_string(id)] = {{"type", "peristaltic_pump"}, {"live", std::string(2000, 'x')}};
  return json{{"devices", devices}, {"session_timestamp", nullptr}}.dump();
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SessionEndTest : public WsFixture {
 protected:
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
};

TEST_F(SessionEndTest, AStuckClientEndsWithoutTakingTheServerOrItsRoom) {
  enum class Act { Lock, Demote, Stop, Pushes, Join, Close, Oversized };
  const struct Case {
    std::string name;
    bool stuck_is_admin;  // in the user's room; else the reader is the administrator
    Act act;
    std::size_t queue;
    // The session's line that says the end is decided (none: decided by the
    // act), and about when after the act it comes.
    std::string decision;
    int decided_within_ms;
  } cases[] = {
      {"account locked", false, Act::Lock, 1024, ": account locked", 1000},
      {"administrator demoted", true, Act::Demote, 1024, ": room not allowed", 1000},
      {"server stopped", false, Act::Stop, 1024, "", 0},
      {"fallen behind", false, Act::Pushes, 2, "fallen behind, 8 frames unsent", 4000},
      {"join refused", false, Act::Join, 1024, "Refused join of room", 0},
      {"close frame with a reason", false, Act::Close, 1024, "", 0},
      {"message over 1 MiB", false, Act::Oversized, 1024, "Error: ", 0},
  };
  constexpr int kActAt = 1500;
  const std::string pumps = many_pumps();
  orv_test::LogCapture session_log("orv_ws::session");
  int next_id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_queue = c.queue;
    start(state);
    const int user = account(next_id++), admin = account(next_id++, 2);
    // The pushes fill the stuck client's socket at once; its queue follows
    // only for the row where they start with the act.
    if (c.act != Act::Pushes) state->set_live(UserId::user(user), pumps);
    const std::string room = std::to_string(user);
    const int stuck_account = c.stuck_is_admin ? admin : user;
    const int reader_account = c.stuck_is_admin ? user : admin;

    // Long enough for seconds of pushes after the stuck connection's end.
    Client reader(url(), cookie(reader_account), kActAt + c.decided_within_ms + 5000,
                  json::array({{{"at", 0}, {"send", join(room, std::to_string(reader_account))}}}));
    RawWs stuck(server->port(), cookie_line(stuck_account), 2048);
    ASSERT_EQ(stuck.status(), 101) << stuck.reply();
    stuck.send_text(join(room, std::to_string(stuck_account)));
    std::this_thread::sleep_for(milliseconds(kActAt));

    const std::string stuck_id = std::to_string(stuck_account);
    session_log.clear();
    const auto acted = std::chrono::steady_clock::now();
    switch (c.act) {
      case Act::Lock: ASSERT_TRUE(db.db.execute("UPDATE user SET locked = 1 WHERE id = " + stuck_id)); break;
      case Act::Demote: ASSERT_TRUE(db.db.execute("UPDATE user SET role = 1 WHERE id = " + stuck_id)); break;
      case Act::Stop: server->stop(); break;
      case Act::Pushes: state->set_live(UserId::user(user), pumps); break;
      case Act::Join: stuck.send_text(join(std::to_string(next_id + 100), stuck_id)); break;
      case Act::Close: stuck.send_close(4001, "bye"); break;
      case Act::Oversized: stuck.send_text(std::string((1 << 20) + 1, 'x')); break;
    }
    const auto stop_took = std::chrono::steady_clock::now() - acted;
    if (!c.decision.empty()) {
      ASSERT_TRUE(orv_test::eventually([&] { return session_log.text().find(c.decision) != std::string::npos; },
                                       milliseconds(c.decided_within_ms + 10000)))
          << session_log.text();
    }
    const auto decided = std::chrono::steady_clock::now();
    EXPECT_TRUE(orv_test::eventually([&] { return stuck.tcp().peer_ended(); }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - decided, std::chrono::seconds(5));
    const auto ended = wall_ms();

    auto r = reader.finish();
    if (c.act == Act::Stop) {
      EXPECT_LT(stop_took, std::chrono::seconds(3));
      ASSERT_TRUE(r.closed());
      EXPECT_EQ(r.events.back()["code"], 1001);
      continue;
    }
    EXPECT_FALSE(r.closed());
    int after = 0;
    for (const auto& p : r.frames("setup_refreshed"))
      if (p["wall"].get<std::int64_t>() > ended) ++after;
    EXPECT_GE(after, 5) << "pushes after the stuck client's end";
  }
}

}  // namespace
}  // namespace orv_ws_test::session_end_test
