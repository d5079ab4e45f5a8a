#include "orv_bg/lib.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_bg/comm/serial.hpp"
#include "orv_bg/device_hal/hal.hpp"
#include "orv_bg/tcp/server.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_util/log.hpp"

namespace orv_bg {

namespace asio = boost::asio;
using orv_events::events::GlobalEvent;

namespace {

auto& log() {
  static auto l = orv_util::log::logger("orv_bg::lib");
  return l;
}

// ctrl-c publishes Shutdown, then waits 500 ms before watching again.
asio::awaitable<void> watch_ctrl_c(std::shared_ptr<asio::signal_set> signals, orv_events::events::Sender tx) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)sig;
    if (ec) co_return;
    log()->info("ctrl-c received...");
    if (auto s = orv_events::events::send(tx, GlobalEvent::shutdown()); !s)
      log()->error("Error sending shutdown signal: {}", s.error().debug());
    asio::steady_timer pause(ex, std::chrono::milliseconds(500));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<orv_util::Status<Error>> run(orv_app_lib::state::AppState state) {
  auto ex = co_await asio::this_coro::executor;
  auto channels = state.channels();
  auto tx = channels.sender;

  const auto build = state.status()->build_info();
  auto server = tcp::server::Server::bind(ex, state.settings()->tcp_bind_to(), build ? build->git_version : "");
  if (!server) co_return orv_util::Status<Error>(orv_util::err(server.error()));

  auto hal = std::make_shared<device_hal::DeviceHal>(state);
  auto [hal_tx, hal_rx] = comm::serial::channel::channel<GlobalEvent>(device_hal::kHalChannelCapacity);

  server->start(tx);
  auto manager = std::make_shared<comm::serial::DeviceCommManager>(
      comm::serial::LinkContext{[settings = state.settings()] { return *settings; },
                                state.get_device_list(common::types::user::UserId::lab())},
      tx, comm::serial::default_port_lister());
  comm::serial::DeviceCommManager::spawn(manager, ex, hal_tx);
  asio::co_spawn(
      ex,
      [hal, t = tx, rx = std::move(hal_rx), ht = hal_tx]() mutable -> asio::awaitable<void> {
        co_await hal->run(std::move(t), std::move(rx), std::move(ht));
      },
      asio::detached);

  auto own = tx.subscribe();
  auto signals = std::make_shared<asio::signal_set>(ex, SIGINT);
  asio::co_spawn(ex, watch_ctrl_c(signals, tx), asio::detached);
  for (;;) {
    auto r = co_await orv_events::broadcast::async_recv(own, asio::use_awaitable);
    if (r.status == orv_events::broadcast::RecvStatus::Ok && r.value->kind() == GlobalEvent::Kind::Shutdown) break;
    if (r.status == orv_events::broadcast::RecvStatus::Closed) break;
  }
  log()->info("Exiting manager thread...");
  boost::system::error_code ignored;
  signals->cancel(ignored);
  co_return orv_util::Status<Error>(orv_util::Ok{});
}

}  // namespace orv_bg
