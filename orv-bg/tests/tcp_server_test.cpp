#include <gtest/gtest.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json/json.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "orv_test/temp_dir.hpp"
#include "orv_bg/tcp/budget.hpp"
#include "orv_bg/tcp/command.hpp"
#include "orv_bg/tcp/peer.hpp"
#include "orv_bg/tcp/server.hpp"
#include "orv_app_lib/server/accept.hpp"
#include "orv_events/request.hpp"
#include "orv_events/response.hpp"

namespace tcp_server_test {

namespace {

using namespace std::chrono_literals;
using orv_bg::tcp::command::InputBuffer;
using orv_bg::tcp::command::RegisteredTCPServerResponses;
using orv_bg::tcp::command::socket_should_send;
using orv_bg::tcp::server::Server;
using orv_events::events::GlobalChannels;
using orv_events::events::GlobalEvent;
using orv_events::events::SocketAddress;
using orv_events::events::messages::RxTcpSocketMessage;
using orv_events::events::messages::TxTcpSocketMessage;
using orv_events::response::Response;
using orv_test::Client;
using orv_test::eventually;
using UserId = common::types::user::UserId;

const std::string kRegistered = R"(["registered_user","{\"application_version\":\"v9\"}"])";

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::bind(rt.io().get_executor(), "127.0.0.1:0", "v9");
    ASSERT_TRUE(s);
    port = s->local_endpoint().port();
    s->start(channels.sender);
  }
  // The RxTcpSocket events seen so far, in order.
  std::vector<RxTcpSocketMessage> requests() {
    for (;;) {
      auto r = channels.receiver.try_recv();
      if (r.status != orv_events::broadcast::RecvStatus::Ok) break;
      if (auto* m = r.value->get<RxTcpSocketMessage>()) seen.push_back(*m);
    }
    return seen;
  }
  void push(TxTcpSocketMessage m) { ASSERT_TRUE(channels.send(std::move(m))); }

  orv_test::Runtime rt;
  GlobalChannels channels{4096};
  unsigned short port = 0;
  std::vector<RxTcpSocketMessage> seen;
};

TEST_F(TcpServerTest, RegisterUserAcceptsTheLabAndUserNumbersOnly) {
  struct Case {
    std::string payload;
    bool replied;
  };
  for (const auto& c : std::vector<Case>{
           {R"("L")", true}, {"12", true}, {R"("12")", true}, {"-1", false}, {"1.5", false}, {R"("abc")", false}}) {
    Client cl(port);
    ASSERT_TRUE(cl.ok());
    cl.send("[0," + c.payload + "]");
    EXPECT_EQ(c.replied ? cl.read_n(kRegistered.size()) : cl.read_for(), c.replied ? kRegistered : "") << c.payload;
  }
}

TEST_F(TcpServerTest, EveryValueOfABufferIsServedInArrivalOrder) {
  Client cl(port);
  cl.send(R"([0,"7"])");
  ASSERT_EQ(cl.read_n(kRegistered.size()), kRegistered);
  // Two together, a malformed one between them, one split over two writes.
  cl.send(R"([2,["get_setup",1]] {"x": ] [2,["pause_recipe",2]]  [2,["set_recipe)");
  std::this_thread::sleep_for(50ms);
  cl.send(R"(_input",3]])"
          "\n");
  ASSERT_TRUE(eventually([&] { return requests().size() == 3; }));
  EXPECT_EQ(seen[0].data, R"(["get_setup",1])");
  EXPECT_EQ(seen[1].data, R"(["pause_recipe",2])");
  EXPECT_EQ(seen[2].data, R"(["set_recipe_input",3])");
  EXPECT_EQ(seen[0].user_id, UserId::user(7));
  EXPECT_EQ(seen[0].client_address.port, cl.local_port());

  // Values over 32 KiB are skipped to their end, also across reads; the
  // values after them are served.
  cl.send("[2,\"" + std::string(40000, 'a') + "\"] [2,[\"get_device\",4]]");
  cl.send("[2,\"" + std::string(40000, 'b'));
  std::this_thread::sleep_for(200ms);
  cl.send(R"(]\"]"] [2,["get_device",5]])");
  ASSERT_TRUE(eventually([&] { return requests().size() == 5; }));
  EXPECT_EQ(seen[3].data, R"(["get_device",4])");
  EXPECT_EQ(seen[4].data, R"(["get_device",5])");
  EXPECT_FALSE(cl.closed());
}

// The request an event carries is what its text reads as; text that is no
// request carries the empty one.
TEST_F(TcpServerTest, EachRequestIsReadOnceAsItsTextReads) {
  Client cl(port);
  cl.send(R"([0,"7"])");
  ASSERT_EQ(cl.read_n(kRegistered.size()), kRegistered);
  const std::vector<std::string> payloads = {
      R"(["get_setup",{"a":[1,2.5]}])", R"({"payload":null,"x":1,"request":"join"})",
      R"({"request":"join"})",          R"("[\"get_setup\",1]")",
      R"(["get_setup",1,2])",           "42"};
  for (const auto& p : payloads) cl.send("[2," + p + "]");
  ASSERT_TRUE(eventually([&] { return requests().size() == payloads.size(); }));
  for (const auto& m : seen) {
    ASSERT_TRUE(m.request) << m.data;
    auto read = common::json::from_str<orv_events::request::RequestMessage>(m.data);
    EXPECT_EQ(*m.request, read ? *read : orv_events::request::RequestMessage{}) << m.data;
  }
  EXPECT_EQ(seen[1].request->request, "join");
  EXPECT_EQ(seen[2].request->request, "");
}

TEST_F(TcpServerTest, RequestsBeforeRegisteringAndBadCommandsAreDropped) {
  Client cl(port);
  cl.send(R"([2,["get_setup",null]] [3,1] ["0","L"] [0,"L",1])");
  EXPECT_EQ(cl.read_for(), "");
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(cl.closed());
}

// A connection whose first item is no JSON value (an HTTP request a web page
// sends with its body of commands) is closed at once, its values unserved.
TEST_F(TcpServerTest, ClientsThatOpenWithNoJsonValueAreClosedUnserved) {
  orv_test::LogCapture warnings("orv_bg::tcp::server", spdlog::level::warn, "%v");
  const std::string commands = R"([0,"1"][2,["add_device",{"type":"pinch_valve"}]])";
  const auto http = [&](const std::string& type, const std::string& body) {
    return "POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nOrigin: https://evil.example\r\n\r\n" + body;
  };
  const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"" + commands +
                                "\"\r\n\r\nx\r\n--b--\r\n";
  struct Case {
    std::string what, bytes;
    bool served;
  };
  const std::vector<Case> cases = {
      {"a no-cors text/plain POST", http("text/plain;charset=UTF-8", commands), false},
      {"a multipart POST", http("multipart/form-data; boundary=b", multipart), false},
      {"text before the first value", "hello " + commands, false},
      {"a first item that reads as no value", "nope " + commands, false},
      {"white space first", "\r\n\t " + commands, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    Client cl(port);
    ASSERT_TRUE(cl.ok());
    cl.send(c.bytes);
    // A served one reads its whole answer however long it takes; one not
    // served has half a second to show it gets nothing.
    const auto got = c.served ? cl.read_n(kRegistered.size(), 30s) : cl.read_for(500ms);
    if (c.served) {
      EXPECT_EQ(got, kRegistered);
      ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
      EXPECT_FALSE(cl.closed());
      continue;
    }
    EXPECT_EQ(got, "");
    EXPECT_TRUE(cl.closed());
    EXPECT_TRUE(requests().empty());
    EXPECT_NE(warnings.text().find("Refused non-recipe client: 127.0.0.1:" + std::to_string(cl.local_port())),
              std::string::npos)
        << warnings.text();
  }
}

TEST_F(TcpServerTest, RegisteredEventsFilterPushedMessages) {
  Client cl(port);
  cl.send(R"([0,5])");
  ASSERT_EQ(cl.read_n(kRegistered.size()), kRegistered);
  cl.send(R"([1,["recipe_status","no_such_kind"]])");
  EXPECT_EQ(cl.read_n(12), R"(["ok","ack"])");

  push({std::nullopt, UserId::user(5), Response::GetSetup, "A"});
  push({std::nullopt, UserId::user(5), Response::RecipeStatus, "B"});
  push({std::nullopt, UserId::user(6), std::nullopt, "C"});
  push({std::nullopt, UserId::user(5), std::nullopt, "D"});
  EXPECT_EQ(cl.read_n(2), "BD");

  // Registering again answers, which tells that the choice before it is in place.
  cl.send("[1,[]] [0,5]");
  EXPECT_EQ(cl.read_n(kRegistered.size()), kRegistered);
  push({std::nullopt, UserId::user(5), Response::RecipeStatus, "E"});
  push({std::nullopt, UserId::user(5), std::nullopt, "F"});
  EXPECT_EQ(cl.read_n(1), "F");

  cl.send(R"([1,"recipe_status"] [0,5])");  // not a list: registered for nothing
  EXPECT_EQ(cl.read_n(kRegistered.size()), kRegistered);
  push({std::nullopt, UserId::user(5), Response::RecipeStatus, "G"});
  push({SocketAddress{.bytes = {127, 0, 0, 1}, .port = cl.local_port()}, UserId::lab(), std::nullopt, "H"});
  EXPECT_EQ(cl.read_n(1), "H");
  EXPECT_EQ(cl.read_for(), "");
}

// Requests out (published, not yet served) are bounded per connection and
// in all; a connection without room is not read. Room freed goes to the
// connection waiting longest, and nothing read is lost or reordered.
TEST_F(TcpServerTest, RequestsOutAreBoundedAndTheLongestWaitingGoesFirst) {
  using orv_bg::tcp::budget::RequestBudget;
  constexpr std::size_t kFlooders = RequestBudget::kTotal / RequestBudget::kPerConnection;
  constexpr int kEach = 100;
  Client quiet(port);
  quiet.send("[0,99]");
  ASSERT_EQ(quiet.read_n(kRegistered.size()), kRegistered);
  std::vector<std::unique_ptr<Client>> flooders;
  for (std::size_t f = 0; f < kFlooders; ++f) {
    auto& cl = *flooders.emplace_back(std::make_unique<Client>(port));
    std::string burst = "[0," + std::to_string(f + 1) + "]";
    for (int i = 0; i < kEach; ++i) burst += "[2,[\"get_setup\"," + std::to_string(i) + "]]";
    cl.send(burst);
  }
  ASSERT_TRUE(eventually([&] { return requests().size() == RequestBudget::kTotal; })) << seen.size();
  std::map<std::uint64_t, std::size_t> per_user;
  for (const auto& r : seen) ++per_user[r.user_id.number()];
  EXPECT_EQ(per_user.size(), kFlooders);
  for (const auto& [user, n] : per_user) EXPECT_EQ(n, RequestBudget::kPerConnection) << user;

  // The quiet client's request waits too, and is the first to get room.
  quiet.send(R"([2,["get_setup",-1]])");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests().size(), RequestBudget::kTotal);
  seen[0].in_flight->done();
  ASSERT_TRUE(eventually([&] { return requests().size() == RequestBudget::kTotal + 1; }));
  EXPECT_EQ(seen.back().user_id, UserId::user(99));
  EXPECT_EQ(seen.back().data, R"(["get_setup",-1])");

  // Served one by one, every request comes through, each client's in order.
  std::size_t served = 1;
  const std::size_t all = kFlooders * kEach + 1;
  ASSERT_TRUE(eventually([&] {
    requests();
    for (; served < seen.size(); ++served) seen[served].in_flight->done();
    return seen.size() == all;
  })) << seen.size();
  std::map<std::uint64_t, std::vector<std::string>> order;
  for (const auto& r : seen) order[r.user_id.number()].push_back(r.data);
  for (std::size_t f = 0; f < kFlooders; ++f) {
    const auto& got = order[f + 1];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(got[i], "[\"get_setup\"," + std::to_string(i) + "]");
  }
}

TEST(SocketShouldSend, AddressBeatsUserAndKindsNeedTheirFlag) {
  const SocketAddress me{.bytes = {127, 0, 0, 1}, .port = 4000};
  const SocketAddress other{.bytes = {127, 0, 0, 1}, .port = 4001};
  auto none = RegisteredTCPServerResponses::new_all();
  none.clear();
  const auto all = RegisteredTCPServerResponses::new_all();
  struct Case {
    TxTcpSocketMessage m;
    RegisteredTCPServerResponses reg;
    std::optional<UserId> user;
    bool sent;
  };
  const std::vector<Case> cases = {
      {{me, UserId::user(1), std::nullopt, ""}, all, UserId::user(2), true},
      {{other, UserId::user(2), std::nullopt, ""}, all, UserId::user(2), false},
      {{me, UserId::lab(), std::nullopt, ""}, all, std::nullopt, true},
      {{std::nullopt, UserId::lab(), std::nullopt, ""}, all, std::nullopt, false},
      {{std::nullopt, UserId::lab(), std::nullopt, ""}, all, UserId::lab(), true},
      {{std::nullopt, UserId::user(3), Response::RecipeStatus, ""}, none, UserId::user(3), false},
      {{me, UserId::user(3), Response::RecipeStatus, ""}, all, std::nullopt, true},
      {{me, UserId::user(3), std::nullopt, ""}, none, std::nullopt, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(socket_should_send(cases[i].m, me, cases[i].reg, cases[i].user), cases[i].sent) << i;
}

TEST(InputBuffer, CutsValuesAndKeepsIncompleteOnes) {
  InputBuffer b;
  auto items = b.push(R"( [1,"a]"]{"k":"\"}"}  "s" 12 [2)");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].text, R"([1,"a]"])");
  EXPECT_EQ(items[1].text, R"({"k":"\"}"})");
  EXPECT_EQ(items[2].text, R"("s")");
  EXPECT_EQ(items[3].text, "12");
  items = b.push(",[3]]");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "[2,[3]]");
  EXPECT_EQ(b.pending(), 0u);
}

TEST(InputBuffer, SkipsOversizedValuesToTheirEndAndGoesOn) {
  const std::string big = std::string(InputBuffer::kLimit, 'x');
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> values;  // "!" for a discarded value
  };
  const std::vector<Case> cases = {
      {{"[\"" + big + "\"] [1]"}, {"!", "[1]"}},
      {{"[\"" + big, "\"] [1]"}, {"!", "[1]"}},
      {{"[\"" + big + "]", "[\\\"]\"] [1]"}, {"!", "[1]"}},             // brackets inside the string are text
      {{"{\"a\":[[" + big + "]]}", " {\"b\":2}"}, {"!", "{\"b\":2}"}},  // nesting is tracked
      {{big + "1 2 "}, {"!", "2"}},                                     // a bare scalar ends at a blank
      {{"[\"" + big + "\"][\"" + big + "\"]", "[3]"}, {"!", "!", "[3]"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    InputBuffer b;
    std::vector<std::string> got;
    for (const auto& r : cases[i].reads)
      for (auto& item : b.push(r)) got.push_back(item.kind == InputBuffer::Kind::Overflow ? "!" : item.text);
    EXPECT_EQ(got, cases[i].values) << i;
    EXPECT_EQ(b.pending(), 0u) << i;
  }
  // While a value is skipped nothing of it is held.
  InputBuffer b;
  EXPECT_TRUE(b.push("[\"" + big + big).empty());
  EXPECT_EQ(b.pending(), 0u);
}

// A registered client that stops reading (a recipe paused by a signal).
struct PausedRecipe {
  explicit PausedRecipe(unsigned short port) {
    const std::string script = std::string(ORV_TEST_DIR) + "/hold_connection.py";
    path = std::string(::testing::TempDir()) + "/paused_" + std::to_string(::getpid()) + "_" + std::to_string(port);
    const std::string cmd = "/usr/bin/python3 " + script + " " + std::to_string(port) + " " + path + " &";
    (void)!std::system(cmd.c_str());
  }
  bool registered() {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line);
    std::string result;
    fields >> pid >> local_port >> result;
    return result == "registered";
  }
  ~PausedRecipe() {
    if (pid) ::kill(pid, SIGKILL);
    std::remove(path.c_str());
  }
  std::string path;
  pid_t pid = 0;
  unsigned short local_port = 0;
};

TEST_F(TcpServerTest, OutgoingQueueIsBoundedAndAPausedRecipeStaysWithinIt) {
  // The server's logger is made once: a sink is added to it for the test.
  orv_test::LogCapture out("orv_bg::tcp::server", spdlog::level::warn);

  PausedRecipe recipe(port);
  ASSERT_TRUE(eventually([&] { return recipe.registered(); }, 30s));
  ASSERT_EQ(::kill(recipe.pid, SIGSTOP), 0);
  // Status traffic of a long pause: a status of each kind every 100 ms for two minutes.
  const std::string status(300, 's');
  for (int i = 0; i < 1200; ++i) push({std::nullopt, UserId::lab(), Response::RecipeStatus, status});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(out.text().find("Closing recipe socket connection"), std::string::npos) << out.text();

  // A flood it cannot take: closed, with the count of what it left unread.
  const std::string big(64 * 1024, 'b');
  for (int i = 0; i < 400; ++i) push({std::nullopt, UserId::lab(), std::nullopt, big});
  ASSERT_TRUE(eventually([&] { return out.text().find("Closing recipe socket connection") != std::string::npos; }));
  const std::string text = out.text();
  const std::string prefix = "warning Closing recipe socket connection 127.0.0.1:" + std::to_string(recipe.local_port) +
                             ": ";
  EXPECT_NE(text.find(prefix), std::string::npos) << text;
  EXPECT_NE(text.find(" bytes) unread"), std::string::npos) << text;
  ::kill(recipe.pid, SIGCONT);
}

TEST_F(TcpServerTest, ShutdownClosesConnectionsAndTheListener) {
  Client cl(port);
  cl.send(R"([0,"L"])");
  ASSERT_EQ(cl.read_n(kRegistered.size()), kRegistered);
  ASSERT_TRUE(channels.send(GlobalEvent::shutdown()));
  cl.read_for(1000ms);
  EXPECT_TRUE(cl.closed());
  ASSERT_TRUE(eventually([&] { return !Client(port).ok(); }));
}

// A connection closed by its client gives its slot back at once, though
// nothing else happens on the server: 300 in a row stay far past the cap.
TEST_F(TcpServerTest, ClosedConnectionsGiveTheirSlotsBackAtOnce) {
  for (int i = 0; i < 300; ++i) {
    Client cl(port);
    cl.send(R"([0,"L"])");
    ASSERT_EQ(cl.read_n(kRegistered.size()), kRegistered) << i;
  }
  Client last(port);
  last.send(R"([0,"L"])");
  EXPECT_EQ(last.read_n(kRegistered.size()), kRegistered);
}

// At the cap a new connection takes the slot of the one longest without a
// user; registered connections are never closed for it.
TEST_F(TcpServerTest, ConnectionsWithoutAUserMakeRoomForARecipe) {
  constexpr std::size_t kRegisteredClients = 10, kSilent = 260;
  std::vector<std::unique_ptr<Client>> users, silent;
  for (std::size_t i = 0; i < kRegisteredClients; ++i) {
    auto& cl = *users.emplace_back(std::make_unique<Client>(port));
    cl.send("[0," + std::to_string(i + 1) + "]");
    ASSERT_EQ(cl.read_n(kRegistered.size()), kRegistered);
  }
  for (std::size_t i = 0; i < kSilent; ++i) ASSERT_TRUE(silent.emplace_back(std::make_unique<Client>(port))->ok());
  Client recipe(port);
  recipe.send(R"([0,"42"])");
  // The deadline only catches a hang: the listener first makes room through
  // the 260 silent connections, which takes seconds on a loaded machine.
  ASSERT_EQ(recipe.read_n(kRegistered.size(), 30000ms), kRegistered);

  // The oldest silent ones went, the newest stay.
  const std::size_t over = kRegisteredClients + kSilent + 1 - orv_app_lib::server::accept::kMaxConnections;
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < over; ++i)
      if (!silent[i]->peer_ended()) return false;
    return true;
  }));
  for (std::size_t i = over; i < kSilent; ++i) EXPECT_FALSE(silent[i]->peer_ended()) << i;
  for (std::size_t i = 0; i < kRegisteredClients; ++i) {
    push({std::nullopt, UserId::user(i + 1), std::nullopt, "u"});
    EXPECT_EQ(users[i]->read_n(1), "u") << i;
  }
}

// With every slot held by a registered connection, a new one is served only
// once one of them closes.
TEST_F(TcpServerTest, AtTheCapOfRegisteredConnectionsANewOneWaitsForAClose) {
  std::vector<std::unique_ptr<Client>> users;
  for (std::size_t i = 0; i < orv_app_lib::server::accept::kMaxConnections; ++i) {
    auto& cl = *users.emplace_back(std::make_unique<Client>(port));
    cl.send(R"([0,"L"])");
    ASSERT_EQ(cl.read_n(kRegistered.size()), kRegistered) << i;
  }
  Client waiting(port);
  waiting.send(R"([0,"L"])");
  EXPECT_EQ(waiting.read_for(500ms), "");
  for (auto& cl : users) EXPECT_FALSE(cl->peer_ended());
  users.front().reset();
  EXPECT_EQ(waiting.read_n(kRegistered.size()), kRegistered);
}

// Long: a registered connection idle for 30 s amid connections that never
// register is still served.
TEST_F(TcpServerTest, ARegisteredConnectionIdleForThirtySecondsStaysServed) {
  Client recipe(port);
  recipe.send(R"([0,"5"])");
  ASSERT_EQ(recipe.read_n(kRegistered.size()), kRegistered);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 260; ++i) silent.emplace_back(std::make_unique<Client>(port));
  std::this_thread::sleep_for(30s);
  for (int i = 0; i < 10; ++i) silent.emplace_back(std::make_unique<Client>(port));
  push({std::nullopt, UserId::user(5), std::nullopt, "still here"});
  EXPECT_EQ(recipe.read_n(10), "still here");
  EXPECT_FALSE(recipe.peer_ended());
}

// A connection that keeps falling behind a busy bus: its "Error Lagged" lines
// are limited, and how many were left out is said.
TEST(TcpServerFlood, LagLinesAreLimitedAndTheLeftOutCounted) {
  orv_test::Runtime rt;
  GlobalChannels small{4};
  auto s = Server::bind(rt.io().get_executor(), "127.0.0.1:0", "v9");
  ASSERT_TRUE(s);
  s->start(small.sender);
  Client cl(s->local_endpoint().port());
  cl.send(R"([0,"L"])");
  ASSERT_EQ(cl.read_n(kRegistered.size()), kRegistered);
  orv_test::LogCapture out("orv_bg::tcp::server", spdlog::level::err);
  const auto start = std::chrono::steady_clock::now();
  const auto counts = [&] {
    std::pair<std::size_t, unsigned long long> c{0, 0};  // written, said to be left out
    for (const auto& l : out.lines()) {
      if (l.starts_with("error Error Lagged(")) ++c.first;
      const auto at = l.find(" similar lines from recipe client ");
      if (at != std::string::npos && l.ends_with(" left out")) c.second += std::stoull(l.substr(6, at - 6));
    }
    return c;
  };
  // Short bursts for three seconds, each one more lag; after a quiet second
  // one more burst, whose first line says how many the last second left out.
  const auto burst = [&] {
    for (int i = 0; i < 16; ++i) (void)small.send(TxTcpSocketMessage{std::nullopt, UserId::user(9), std::nullopt, "x"});
  };
  std::size_t bursts = 0;
  for (const auto until = start + 3s; std::chrono::steady_clock::now() < until; ++bursts) {
    burst();
    std::this_thread::sleep_for(100us);
  }
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(eventually([&] {
    burst();
    std::this_thread::sleep_for(10ms);
    return counts().second > 0;
  }));
  const auto [written, left_out] = counts();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(written, 10u);
  EXPECT_LE(written, 10u * (static_cast<std::size_t>(seconds.count()) + 1)) << out.text().substr(0, 2000);
  EXPECT_GT(left_out, written) << bursts << " bursts";
}

TEST(TcpServerBind, PortInUseAndBadAddressesFail) {
  orv_test::Runtime rt(1);
  auto first = Server::bind(rt.io().get_executor(), "127.0.0.1:0", "");
  ASSERT_TRUE(first);
  const auto taken = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
  EXPECT_FALSE(Server::bind(rt.io().get_executor(), taken, ""));
  EXPECT_FALSE(Server::bind(rt.io().get_executor(), "127.0.0.1", ""));
  EXPECT_FALSE(Server::bind(rt.io().get_executor(), "no.such.host.invalid:1", ""));
  auto named = Server::bind(rt.io().get_executor(), "localhost:0", "");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->checks_peers());
}

// A python client holding a connection to `port`, as another process.
struct PythonPeer {
  explicit PythonPeer(unsigned short port, const std::string& prefix = {}) {
    const std::string script = std::string(ORV_TEST_DIR) + "/hold_connection.py";
    pid_path = std::string(::testing::TempDir()) + "/peer_" + std::to_string(::getpid()) + "_" + std::to_string(port) +
               "_" + std::to_string(counter++);
    const std::string cmd = prefix + " /usr/bin/python3 " + script + " " + std::to_string(port) + " " + pid_path + " &";
    (void)!std::system(cmd.c_str());
    eventually([&] { return std::ifstream(pid_path).good() && !contents().empty(); }, 30s);
  }
  ~PythonPeer() {
    if (pid) ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::remove(pid_path.c_str());
  }
  std::string contents() const {
    std::ifstream in(pid_path);
    std::string s;
    std::getline(in, s);
    return s;
  }
  // "pid port result", result being what the server wrote before closing.
  void load() {
    std::istringstream in(contents());
    in >> pid >> local_port >> result;
  }
  static inline int counter = 0;
  std::string pid_path;
  std::uint32_t pid = 0;
  unsigned short local_port = 0;
  std::string result;
};

TEST_F(TcpServerTest, ClaimedPidMustHoldTheConnection) {
  PythonPeer py(port);
  // The peer writes its pid and port as it connects: wait for both.
  ASSERT_TRUE(eventually(
      [&] {
        py.load();
        return py.pid != 0 && py.local_port != 0 &&
               orv_bg::tcp::peer::check_claimed_pid(py.pid,
                                                    SocketAddress{.bytes = {127, 0, 0, 1}, .port = py.local_port});
      },
      5000ms));
  const SocketAddress client{.bytes = {127, 0, 0, 1}, .port = py.local_port};
  for (std::uint64_t bad : {std::uint64_t(::getpid()), std::uint64_t(1), std::uint64_t(4000000000u)})
    EXPECT_FALSE(orv_bg::tcp::peer::check_claimed_pid(bad, client)) << bad;
  const SocketAddress nobody{.bytes = {127, 0, 0, 1}, .port = 1};
  EXPECT_FALSE(orv_bg::tcp::peer::check_claimed_pid(py.pid, nobody));
}

// A client port may still have an earlier connection in TIME_WAIT (inode 0,
// uid 0) listed before the live one: the live one is the client's socket.
TEST(PeerTable, EndsLeftInTimeWaitArePassedOver) {
  orv_test::TempDir proc("orv_proc");
  std::filesystem::create_directories(proc.path / "net");
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string waiting =
      "   0: 0100007F:C5BE 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000\n";
  const std::string live =
      "   1: 0100007F:C5BE 0100007F:2328 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0000\n";
  const SocketAddress client{.bytes = {127, 0, 0, 1}, .port = 0xC5BE};
  const SocketAddress server{.bytes = {127, 0, 0, 1}, .port = 0x2328};
  orv_test::spit(proc.path / "net/tcp", header + waiting + live);
  for (const auto& remote : {std::optional<SocketAddress>(), std::optional(server)}) {
    auto e = orv_bg::tcp::peer::find_socket(client, remote, proc.path);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->inode, 4242u);
    EXPECT_EQ(e->uid, 1000u);
  }
  orv_test::spit(proc.path / "net/tcp", header + waiting);
  EXPECT_FALSE(orv_bg::tcp::peer::find_socket(client, std::nullopt, proc.path));
}

// The connection's maker: this account, another one, or nobody once the
// client's end is closed (TIME_WAIT or no line at all).
TEST(PeerTable, AccountOfTheClientEnd) {
  orv_test::TempDir proc("orv_proc");
  std::filesystem::create_directories(proc.path / "net");
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto line = [](unsigned uid, unsigned inode) {
    return "   1: 0100007F:C5BE 0100007F:2328 01 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
           "        0 " + std::to_string(inode) + " 1 0000\n";
  };
  const SocketAddress client{.bytes = {127, 0, 0, 1}, .port = 0xC5BE};
  const SocketAddress server{.bytes = {127, 0, 0, 1}, .port = 0x2328};
  using orv_bg::tcp::peer::Account;
  const struct {
    std::string table;
    Account want;
  } cases[] = {
      {header + line(::geteuid(), 4242), Account::Same},
      {header + line(::geteuid() + 1, 4242), Account::Other},
      {header + line(::geteuid(), 0), Account::Gone},
      {header, Account::Gone},
  };
  for (const auto& c : cases) {
    orv_test::spit(proc.path / "net/tcp", c.table);
    EXPECT_EQ(orv_bg::tcp::peer::account_of(client, server, proc.path), c.want) << c.table;
  }
}

TEST_F(TcpServerTest, ClientsOfAnotherAccountAreRefused) {
  if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv";
  PythonPeer own(port);
  PythonPeer other(port, "setpriv --reuid=65534 --regid=65534 --clear-groups");
  ASSERT_TRUE(eventually(
      [&] {
        own.load();
        other.load();
        return !own.result.empty() && !other.result.empty();
      },
      5000ms));
  EXPECT_EQ(own.result, "registered");
  EXPECT_EQ(other.result, "closed");
}

}  // namespace

}  // namespace tcp_server_test
