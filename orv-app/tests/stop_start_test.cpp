// The HTTP server and the recipe socket server stopped and started again,
// over and over, while events keep flowing on the bus and a recipe process
// is connected: no cycle hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orv_test/net.hpp"
#include "orv_bg/tcp/server.hpp"
#include "served.hpp"

namespace stop_start_test {

namespace {

using namespace std::chrono_literals;
namespace ev = orv_events::events;
using UserId = common::types::user::UserId;

TEST(StopStart, HundredCyclesWhileEventsFlow) {
  orv_test::Db db;
  auto state = std::make_shared<orv_app_lib::state::AppState>(4096, common::system::SystemSettings::default_settings());
  auto bus = state->channels();
  std::atomic<bool> done{false};
  // Stand-in for WebSocket sessions and handlers publishing from their own threads.
  std::thread publisher([&, tx = bus.sender] {
    for (int i = 0; !done.load(); ++i) {
      (void)ev::send(tx, ev::GlobalEvent(ev::messages::TxWebSocketMessage{UserId::user(3),
                                                                          "[\"n\",\"" + std::to_string(i) + "\"]"}));
      (void)ev::send(tx, ev::GlobalEvent(ev::messages::TxTcpSocketMessage{std::nullopt, UserId::user(3), std::nullopt,
                                                                          "[\"tick\",\"\"]"}));
      if (i % 64 == 0) std::this_thread::sleep_for(100us);
    }
  });

  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE(cycle);
    const auto t0 = std::chrono::steady_clock::now();
    {
      auto http = orv_test::serve(db, state);
      ASSERT_TRUE(http);
      auto rt = std::make_unique<orv_test::Runtime>(2);
      unsigned short recipe_port = 0;
      {
        auto tcp = orv_bg::tcp::server::Server::bind(rt->io().get_executor(), "127.0.0.1:0", "v9");
        ASSERT_TRUE(tcp);
        tcp->start(bus.sender);
        recipe_port = tcp->local_endpoint().port();
      }  // the accept loop keeps what it needs
      orv_test::Client recipe(recipe_port);
      ASSERT_TRUE(recipe.ok());
      recipe.send("[0, \"3\"]");
      (void)recipe.read_n(1, 200ms);
      orv_test::Client web(http->port());
      web.send("GET /api/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      (void)web.read_n(1, 200ms);
      http.reset();  // stops the HTTP workers
      rt.reset();    // the recipe socket's executor goes while events are sent
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  done = true;
  publisher.join();
}

}  // namespace

}  // namespace stop_start_test
