#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "orv_test/net.hpp"
#include "orv_bg/bg/time_sync.hpp"
#include "orv_test/recording_runner.hpp"

namespace time_sync_test {

namespace {

using namespace std::chrono_literals;
using orv_bg::bg::time_sync::Context;
using orv_bg::bg::time_sync::Outcome;
using orv_test::eventually;

// Starts the one-shot python time server in `mode`; its "host:port".
std::string start_time_server(const std::string& mode) {
  static int n = 0;
  const std::string port_file = ::testing::TempDir() + "/time_server_" + std::to_string(::getpid()) + "_" +
                                std::to_string(n++);
  const std::string cmd = "python3 " + std::string(ORV_TEST_DIR) + "/time_server.py " + mode + " " + port_file + " &";
  (void)!std::system(cmd.c_str());
  std::string port;
  eventually(
      [&] {
        std::ifstream in(port_file);
        return static_cast<bool>(in >> port);
      },
      30s);
  std::remove(port_file.c_str());
  return "127.0.0.1:" + port;
}

struct Fixture : ::testing::Test {
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(rt.io(), std::move(a), boost::asio::use_future).get();
  }
  Context context(std::optional<std::string> address) {
    Context c;
    c.sync = sync.get();
    c.rpi = true;
    c.runner = &runner;
    c.address = [address, this]() -> orv_util::Result<std::optional<std::string>, std::string> {
      ++address_reads;
      return address;
    };
    c.log_synced = [this]() -> orv_util::Status<std::string> {
      ++audits;
      return orv_util::Ok{};
    };
    return c;
  }
  orv_test::Runtime rt;
  std::unique_ptr<orv_app_lib::system::datetime::TimeSync> sync =
      std::make_unique<orv_app_lib::system::datetime::TimeSync>();
  orv_test::RecordingRunner runner;
  int address_reads = 0;
  int audits = 0;
};

TEST_F(Fixture, GoodEmptyAndSilentServers) {
  auto good = context(start_time_server("good"));
  EXPECT_EQ(run(orv_bg::bg::time_sync::step(good)), Outcome::Synced);
  ASSERT_EQ(runner.argvs().size(), 1u);
  EXPECT_EQ(runner.argvs()[0].back(), "2030-01-02 03:04:05Z");
  EXPECT_EQ(audits, 1);
  EXPECT_TRUE(sync->state().last_update);
  // Within the interval nothing is asked.
  EXPECT_EQ(run(orv_bg::bg::time_sync::step(good)), Outcome::NotDue);

  sync = std::make_unique<orv_app_lib::system::datetime::TimeSync>();
  auto empty = context(start_time_server("empty"));
  EXPECT_EQ(run(orv_bg::bg::time_sync::step(empty)), Outcome::PingFailed);
  EXPECT_TRUE(sync->state().last_try);

  // The read time-out itself is under test: the server stays silent until the
  // step gives up, so an expiry early or late gives the same outcome, and the
  // bound only shows the time-out, not the server, ended the wait.
  auto silent = context(start_time_server("silent"));
  silent.timeouts.read = 1s;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(orv_bg::bg::time_sync::step(silent)), Outcome::PingFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(audits, 1);
}

TEST_F(Fixture, FailuresBeforeAndAfterThePing) {
  auto none = context(std::nullopt);
  EXPECT_EQ(run(orv_bg::bg::time_sync::step(none)), Outcome::NoAddress);
  EXPECT_FALSE(sync->state().last_try);

  auto no_port = context("127.0.0.1");
  EXPECT_EQ(run(orv_bg::bg::time_sync::step(no_port)), Outcome::PingFailed);

  // A clock command that fails records no success.
  runner.push_output("", 1);
  auto good = context(start_time_server("good"));
  EXPECT_EQ(run(orv_bg::bg::time_sync::step(good)), Outcome::ClockError);
  EXPECT_FALSE(sync->state().last_update);
  EXPECT_EQ(audits, 0);

  auto refused = context("127.0.0.1:1");
  EXPECT_EQ(run(orv_bg::bg::time_sync::step(refused)), Outcome::PingFailed);

  // A record naming no real time is a failed try, off the appliance too.
  sync = std::make_unique<orv_app_lib::system::datetime::TimeSync>();
  auto invalid = context(start_time_server("invalid"));
  invalid.rpi = false;
  EXPECT_EQ(run(orv_bg::bg::time_sync::step(invalid)), Outcome::ClockError);
  EXPECT_FALSE(sync->state().last_update);
  EXPECT_TRUE(sync->state().last_try);
  EXPECT_EQ(audits, 0);
}

}  // namespace

}  // namespace time_sync_test
