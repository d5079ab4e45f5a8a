#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>

#include "orv_app_lib/server/accept.hpp"

namespace server_accept_test {

using orv_app_lib::server::accept::out_of_resources;

// The one way the listeners open their socket: literal addresses and names,
// close-on-exec, and a taken or bad address fails with the socket closed.
TEST(Listen, BindsAddressesAndNamesAndFailsClosed) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using orv_app_lib::server::accept::listen;
  asio::io_context ioc;
  tcp::acceptor taken(ioc);
  ASSERT_FALSE(listen(taken, "127.0.0.1", "0"));
  const auto busy = std::to_string(taken.local_endpoint().port());
  struct Case {
    const char *host, *port;
    bool binds;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", "0", true},
      {"localhost", "0", true},
      {"::1", "0", true},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "70000", false},
      {"127.0.0.1", "8x", false},
      {"no.such.host.invalid", "0", false},
  };
  for (const auto& c : cases) {
    tcp::acceptor a(ioc);
    const auto ec = listen(a, c.host, c.port);
    EXPECT_EQ(!ec, c.binds) << c.host << ":" << c.port << " " << ec.message();
    EXPECT_EQ(a.is_open(), c.binds) << c.host << ":" << c.port;
    if (a.is_open()) {
      EXPECT_TRUE(::fcntl(a.native_handle(), F_GETFD) & FD_CLOEXEC) << c.host;
    }
  }
  tcp::acceptor second(ioc);
  EXPECT_EQ(listen(second, "127.0.0.1", busy), boost::system::errc::address_in_use);
  EXPECT_FALSE(second.is_open());
}

TEST(AcceptLoop, PausesOnlyWhenResourcesRanOut) {
  const auto sys = [](int e) { return boost::system::error_code(e, boost::system::system_category()); };
  struct Case {
    boost::system::error_code ec;
    bool pause;
  };
  const Case cases[] = {
      {sys(EMFILE), true},
      {sys(ENFILE), true},
      {sys(ENOBUFS), true},
      {sys(ENOMEM), true},
      {boost::asio::error::no_descriptors, true},
      {sys(ECONNABORTED), false},
      {sys(EPERM), false},
      {boost::asio::error::operation_aborted, false},
      {boost::asio::error::eof, false},  // another category
  };
  for (const auto& c : cases) EXPECT_EQ(out_of_resources(c.ec), c.pause) << c.ec.message();
}

namespace acc = orv_app_lib::server::accept;

TEST(AcceptLoop, BackoffDoublesToASecondResetsAndWarnsOnceASecond) {
  std::ostringstream out;
  auto log = std::make_shared<spdlog::logger>("accept-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  log->set_pattern("%v");
  acc::Backoff b("HTTP server", log);
  const auto emfile = boost::system::error_code(EMFILE, boost::system::system_category());
  auto t = acc::Backoff::Clock::time_point{} + std::chrono::hours(1);
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(static_cast<long>(b.failed(emfile, t).count()));
    t += std::chrono::milliseconds(300);
  }
  EXPECT_EQ(waits, (std::vector<long>{100, 200, 400, 800, 1000, 1000, 1000}));
  // Warnings at 0, 1.2 and 1.8 s: at most one a second.
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("HTTP server accept failed: " + emfile.message() + "; retrying in 100 ms\n"), std::string::npos)
      << text;
  // Other errors retry at once; a success starts over.
  EXPECT_EQ(b.failed(boost::system::error_code(ECONNABORTED, boost::system::system_category()), t).count(), 0);
  b.succeeded();
  EXPECT_EQ(b.failed(emfile, t).count(), 100);
}

TEST(AcceptLoop, ConnectionCapWaitsForAFreeSlot) {
  boost::asio::io_context io;
  auto cap = acc::ConnectionCap::make(2);
  std::vector<acc::ConnectionCap::Slot> held;
  int taken = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          held.push_back(co_await cap->reserve());
          ++taken;
        }
      },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(cap->open(), 2u);
  // Freed from another thread: the waiter wakes on its own loop.
  std::thread([&] { held.erase(held.begin()); }).join();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(cap->open(), 2u);
  held.clear();
  EXPECT_EQ(cap->open(), 0u);
}

TEST(AcceptLoop, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  // Connections 0..3 in the cap of 4; the reserve of a fifth picks one.
  enum class Was { Waiting, Busy, NotClosable };
  struct Case {
    std::string what;
    std::vector<Was> states;     // in the order their waits started
    std::vector<int> refreshed;  // waits that start over afterwards (bytes arrived)
    int closed;                  // -1: none, the reserve waits
  };
  const std::vector<Case> cases = {
      {"the oldest wait", {Was::Waiting, Was::Waiting, Was::Waiting, Was::Waiting}, {}, 0},
      {"bytes start a wait over", {Was::Waiting, Was::Waiting, Was::Waiting, Was::Waiting}, {0, 1}, 2},
      {"a busy one is passed over", {Was::Busy, Was::Waiting, Was::Waiting, Was::Waiting}, {}, 1},
      {"one that cannot be closed is passed over", {Was::NotClosable, Was::Busy, Was::Waiting, Was::Busy}, {}, 2},
      {"nothing to close", {Was::Busy, Was::NotClosable, Was::Busy, Was::Busy}, {}, -1},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto cap = acc::ConnectionCap::make(4);
    std::vector<acc::ConnectionCap::Slot> held;
    std::vector<int> closed;
    bool fifth = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < 4; ++i) {
            held.push_back(co_await cap->reserve());
            if (c.states[i] != Was::NotClosable)
              held.back().closable(io.get_executor(), [&closed, i] { closed.push_back(i); });
            held.back().waiting();
            if (c.states[i] == Was::Busy) held.back().busy();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          for (int i : c.refreshed) {
            held[static_cast<size_t>(i)].waiting();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          auto slot = co_await cap->reserve();
          fifth = true;
          held.push_back(std::move(slot));
        },
        boost::asio::detached);
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fifth, c.closed >= 0) << c.what;
    EXPECT_EQ(closed, c.closed >= 0 ? std::vector<int>{c.closed} : std::vector<int>{}) << c.what;
    EXPECT_EQ(cap->open(), 4u) << c.what;  // the closed one's slot passed on
    if (c.closed < 0) continue;
    // The picked connection ends at its next step, and never counts twice.
    auto& picked = held[static_cast<size_t>(c.closed)];
    EXPECT_FALSE(picked.waiting()) << c.what;
    picked = acc::ConnectionCap::Slot();
    EXPECT_EQ(cap->open(), 4u) << c.what;
    held.clear();
    EXPECT_EQ(cap->open(), 0u) << c.what;
  }
}

TEST(AcceptLoop, APickedConnectionThatTurnedBusyIsNotClosed) {
  // Picked while waiting, busy before its close ran: it finishes its reply
  // and ends at its next wait.
  boost::asio::io_context io;
  auto cap = acc::ConnectionCap::make(1);
  acc::ConnectionCap::Slot first;
  bool closed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        first = co_await cap->reserve();
        first.closable(io.get_executor(), [&closed] { closed = true; });
        first.waiting();
        auto second = co_await cap->reserve();
        EXPECT_FALSE(first.busy());  // the close is posted, not run yet
        co_return;
      },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed);
  EXPECT_FALSE(first.waiting());
}

// A connection that waits again lets a waiting reserve go on at once, not
// at its next one-second check.
TEST(AcceptLoop, AWaitingReserveWakesWhenAConnectionWaitsAgain) {
  boost::asio::io_context io;
  auto cap = acc::ConnectionCap::make(1);
  acc::ConnectionCap::Slot first;
  int closes = 0;
  bool second = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        first = co_await cap->reserve();
        first.closable(io.get_executor(), [&closes] { ++closes; });
        first.busy();
        auto slot = co_await cap->reserve();
        second = true;
      },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second);
  first.waiting();
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(second);
  EXPECT_EQ(closes, 1);
}

// At the cap, places go by the shared rule over the principals the slots
// name: a principal holding none takes the newest (in a cap of that order)
// of the one holding most; one holding most is refused; an inner principal
// past its own cap is refused; a moved slot counts for its new principal.
TEST(AcceptLoop, TheCapSharesItsPlacesOverPrincipals) {
  boost::asio::io_context io;
  auto cap = acc::ConnectionCap::make({.total = 4, .per_inner = 3, .order = acc::ConnectionCap::Order::Newest});
  std::vector<acc::ConnectionCap::Slot> held;
  std::vector<std::size_t> closed;
  const auto take = [&](std::string outer, std::string inner = "") {
    auto slot = cap->try_reserve({std::move(outer), std::move(inner)});
    if (!slot) return false;
    const auto i = held.size();
    slot.closable(io.get_executor(), [&closed, i] { closed.push_back(i); });
    slot.waiting();
    held.push_back(std::move(slot));
    io.poll();
    io.restart();
    return true;
  };
  struct Case {
    std::string outer, inner;
    bool admitted;
    std::vector<std::size_t> closed;  // so far
  };
  const std::vector<Case> cases = {
      {"a", "1", true, {}},          {"a", "1", true, {}},
      {"a", "1", true, {}},          {"a", "1", false, {}},  // past its sign-in's own cap
      {"b", "", true, {}},                                   // the cap is full now
      {"c", "", true, {2}},                                  // the newest of a, holding most
      {"a", "1", false, {2}},                                // a holds most, and the newcomer is its newest
      {"a", "2", true, {2, 1}},                              // a sign-in of a holding none: from a's other
      {"d", "", true, {2, 1, 0}},                            // of a's sign-ins holding one, the one that gave way last
      {"e", "", true, {2, 1, 0, 5}},                         // of those holding one, a gave way last
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(c.outer, c.inner), c.admitted) << c.outer << c.inner;
    EXPECT_EQ(closed, c.closed) << c.outer << c.inner;
    EXPECT_EQ(cap->open(), std::min<std::size_t>(held.size(), 4)) << c.outer << c.inner;
  }
  for (std::size_t i : closed) EXPECT_FALSE(held[i].waiting()) << i;
  // b's slot is counted for f: b holds none, f one.
  held[3].move_to({"f", ""});
  auto outers = cap->outers();
  std::sort(outers.begin(), outers.end());
  EXPECT_EQ(outers, (std::vector<std::string>{"c", "d", "e", "f"}));
  held.clear();
  EXPECT_EQ(cap->open(), 0u);
}
}  // namespace server_accept_test
