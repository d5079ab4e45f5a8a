#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net_fixture.hpp"
#include "common/system/system_settings.hpp"
#include "orv_bg/lib.hpp"

namespace {

using namespace std::chrono_literals;
using orv_events::events::GlobalEvent;

common::system::SystemSettings settings_on(unsigned short port) {
  auto s = common::system::SystemSettings::default_settings();
  s.servers.tcp.ip = "127.0.0.1";
  s.servers.tcp.port = port;
  return s;
}

TEST(ServiceRuntime, ShutdownEndsItAndABusyPortFailsAtOnce) {
  orv_bg::testing::Runtime rt(3);
  orv_app_lib::state::AppState state(4096, settings_on(0));
  auto channels = state.channels();
  const auto before = channels.sender.receiver_count();
  auto done = boost::asio::co_spawn(rt.io(), orv_bg::run(state), boost::asio::use_future);
  // The service's own receivers appear once its tasks run.
  ASSERT_TRUE(orv_bg::testing::eventually([&] { return channels.sender.receiver_count() >= before + 4; }));
  // A task may subscribe just after the count is reached: repeat the
  // Shutdown until the service has heard it.
  bool ended = false;
  for (int i = 0; i < 30 && !ended; ++i) {
    ASSERT_TRUE(channels.send(GlobalEvent::shutdown()));
    ended = done.wait_for(100ms) == std::future_status::ready;
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(done.get());

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  orv_app_lib::state::AppState busy(4096, settings_on(taken.local_endpoint().port()));
  auto failed = boost::asio::co_spawn(rt.io(), orv_bg::run(busy), boost::asio::use_future);
  ASSERT_EQ(failed.wait_for(3s), std::future_status::ready);
  auto r = failed.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ec.value(), EADDRINUSE);
}

}  // namespace
