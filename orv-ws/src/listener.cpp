#include "listener.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_app_lib/server/accept.hpp"
#include "orv_util/check.hpp"
#include "orv_util/log.hpp"
#include "session.hpp"
#include "upgrade.hpp"

ORV_LOG_TARGET("orv_ws::server");

namespace orv_ws::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace accept = orv_app_lib::server::accept;
namespace cookie = orv_app_lib::server::session;

boost::system::error_code listen(tcp::acceptor& acceptor, const ServerSettings& settings) {
  return accept::listen(acceptor, settings.host, std::to_string(settings.port));
}

// Parameters by value: the coroutine frame owns them.
asio::awaitable<void> accept_loop(tcp::acceptor* acceptor, asio::io_context::executor_type workers,
                                  std::shared_ptr<session::Context> ctx,
                                  std::shared_ptr<const cookie::Sessions> sessions) {
  accept::Backoff backoff("WebSocket server", ORV_LOG);
  for (;;) {
    auto accepted = co_await acceptor->async_accept(asio::make_strand(workers), asio::as_tuple(asio::use_awaitable));
    if (const auto ec = std::get<0>(accepted)) {
      if (!acceptor->is_open()) co_return;
      co_await backoff.pause(ec);
      continue;
    }
    backoff.succeeded();
    auto socket = std::move(std::get<1>(accepted));
    // At the cap of upgrades, by the rule over client addresses: the
    // connection longest in its upgrade request of the address holding most
    // is closed for this one. Sessions hold places of their own.
    boost::system::error_code pe;
    const auto peer = socket.remote_endpoint(pe);
    // Named: GCC 12 destroys temporaries made in a co_await expression twice.
    orv_app_lib::server::admission::Principal who{pe ? std::string() : peer.address().to_string(), ""};
    auto slot = co_await ctx->upgrading->reserve(std::move(who));
    auto ex = socket.get_executor();
    asio::co_spawn(ex, upgrade(std::move(socket), std::move(slot), ctx, sessions),
                   orv_util::LogEscaped(ORV_LOG, "WebSocket upgrade"));
  }
}
}  // namespace orv_ws::server
