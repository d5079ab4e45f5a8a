#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "orv_app_lib/server/accept.hpp"

namespace server_accept_test {

using orv_app_lib::server::accept::out_of_resources;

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
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      held.push_back(co_await cap->reserve());
      ++taken;
    }
  }, boost::asio::detached);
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

}  // namespace server_accept_test
