/*
 * Runs the whole service in-process through `orv_bg::run` and checks how it starts and how it
 * ends. Each test builds an `AppState`, spawns the service on a test runtime and watches the
 * returned future, which yields a result that is false on failure. The service is ended by
 * Shutdown events on the state's bus or by a process signal. The tests change process-wide state
 * (an environment variable, signal handlers), so each puts it back after use.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_controller.hpp"
#include "orv_test/net.hpp"
#include "common/system/system_settings.hpp"
#include "orv_bg/lib.hpp"

namespace lib_test {

namespace {

using namespace std::chrono_literals;
using orv_events::events::GlobalEvent;

// Port 0 lets the system pick a free port, so services started this way do not collide with each
// other or with a port in use.
common::system::SystemSettings settings_on(unsigned short port) {
  auto s = common::system::SystemSettings::default_settings();
  s.servers.tcp.ip = "127.0.0.1";
  s.servers.tcp.port = port;
  return s;
}

// Starts the service; returns once its tasks' receivers are there.
auto start(orv_test::Runtime& rt, const orv_app_lib::state::AppState& state) {
  auto channels = state.channels();
  // Counted before the spawn, so receivers that already exist, such as the one in `channels`, are
  // not taken for the service's own.
  const auto before = channels.sender.receiver_count();
  auto done = boost::asio::co_spawn(rt.io(), orv_bg::run(state), boost::asio::use_future);
  EXPECT_TRUE(orv_test::eventually([&] { return channels.sender.receiver_count() >= before + 4; }));
  return done;
}

TEST(ServiceRuntime, ShutdownEndsItAndABusyPortFailsAtOnce) {
  orv_test::Runtime rt(3);
  orv_app_lib::state::AppState state(4096, settings_on(0));
  auto channels = state.channels();
  // Its own loop may subscribe after the tasks, so Shutdown is repeated until it ends.
  auto done = start(rt, state);
  // A Shutdown sent before a receiver subscribes never reaches it. Up to 30 waits of 100 ms give a
  // late subscriber about 3 s to catch one.
  for (int i = 0; i < 30 && done.wait_for(100ms) != std::future_status::ready; ++i)
    ASSERT_TRUE(channels.send(GlobalEvent::shutdown()));
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(done.get());

  boost::asio::io_context io;
  // Binding to port 0 and keeping the acceptor open holds a real port for the rest of the test;
  // the second service is then told to use that same port.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  orv_app_lib::state::AppState busy(4096, settings_on(taken.local_endpoint().port()));
  auto failed = boost::asio::co_spawn(rt.io(), orv_bg::run(busy), boost::asio::use_future);
  ASSERT_EQ(failed.wait_for(3s), std::future_status::ready);
  auto r = failed.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ec.value(), EADDRINUSE);
}

// A controller already on its port when the service starts comes up as
// itself, not as a placeholder.
TEST(ServiceRuntime, ControllersPresentAtStartComeUpAsThemselves) {
  const auto log = std::filesystem::temp_directory_path() / ("orv_start_" + std::to_string(::getpid()) + ".log");
  auto controller = orv_bg::testing::start_controller(log.string(), 4242, 200, "TEST");
  for (int i = 0; i < 500 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(10ms);
  ::setenv("ORV_SERIAL_PORTS", controller.slave.c_str(), 1);

  orv_test::Runtime rt(3);
  orv_app_lib::state::AppState state(4096, settings_on(0));
  auto channels = state.channels();
  auto done = boost::asio::co_spawn(rt.io(), orv_bg::run(state), boost::asio::use_future);
  auto lab = state.get_device_list(common::types::user::UserId::lab());
  const auto kinds = [&] {
    std::vector<std::string> out;
    // A device can leave the list between `ids()` and `get()`, so an empty lookup is skipped.
    for (auto id : lab.ids())
      if (auto g = lab.get(id)) out.emplace_back((*g)->device->tag_name());
    return out;
  };
  // The whole list is compared, so a placeholder left beside the real device would fail as well.
  EXPECT_TRUE(orv_test::eventually([&] { return kinds() == std::vector<std::string>{"test_device"}; }, 30s))
      << ::testing::PrintToString(kinds());
  ::unsetenv("ORV_SERIAL_PORTS");
  for (int i = 0; i < 30 && done.wait_for(100ms) != std::future_status::ready; ++i)
    ASSERT_TRUE(channels.send(GlobalEvent::shutdown()));
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  orv_bg::testing::stop_controller(controller);
  std::filesystem::remove(log);
}

// Global because a signal handler is a plain function pointer and its lambda can capture nothing.
std::atomic<int> g_seen{0};

TEST(ServiceRuntime, StopSignalsEndItAndStillReachTheHandlerBeforeIt) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    g_seen = 0;
    struct sigaction sa = {};
    struct sigaction old = {};
    struct sigaction hup = {};
    sa.sa_handler = [](int) { g_seen.fetch_add(1); };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(sig, &sa, &old), 0);
    // A signal ignored before the service starts stays ignored.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    // In the SIGHUP round the counting handler must stay installed, so SIGHUP is ignored only in
    // the other two.
    if (sig != SIGHUP) {
      ASSERT_EQ(::sigaction(SIGHUP, &ignore, &hup), 0);
    }

    orv_test::Runtime rt(3);
    orv_app_lib::state::AppState state(4096, settings_on(0));
    auto done = start(rt, state);
    // `start` waits for bus receivers only, which says nothing about signal handling being set up.
    std::this_thread::sleep_for(200ms);
    if (sig != SIGHUP) {
      ASSERT_EQ(::raise(SIGHUP), 0);
      EXPECT_NE(done.wait_for(300ms), std::future_status::ready) << "an ignored SIGHUP changes nothing";
    }
    ASSERT_EQ(::raise(sig), 0);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // The ignored SIGHUP adds nothing, so the count is 1 here and 2 after the next raise.
    EXPECT_EQ(g_seen.load(), 1);

    // Once the service has ended, the signal goes to the earlier handler alone.
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(g_seen.load(), 2);
    ::sigaction(sig, &old, nullptr);
    if (sig != SIGHUP) ::sigaction(SIGHUP, &hup, nullptr);
  }
}

}  // namespace

}  // namespace lib_test
