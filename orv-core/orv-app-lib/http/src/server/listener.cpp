#include "listener.hpp"

#include "orv_util/check.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server::server {

asio::awaitable<void> accept_loop(Loop& l, const Shared& sh) {
  auto& backoff = *sh.backoff;
  for (;;) {
    // Each connection on a strand of its own: any free I/O thread serves it.
    auto [ec, sock] = co_await l.acceptor->async_accept(asio::make_strand(l.ioc), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !l.acceptor->is_open()) co_return;
      co_await backoff.pause(ec);
      continue;
    }
    backoff.succeeded();
    // At the cap, by the rule over client addresses: the idlest connection of
    // the address holding most is closed for this one.
    beast::error_code e;
    const auto peer = sock.remote_endpoint(e);
    // Named: GCC 12 destroys temporaries made in a co_await expression twice.
    admission::Principal who{e ? std::string() : peer.address().to_string(), ""};
    auto slot = co_await sh.connections->reserve(std::move(who));
    sock.set_option(tcp::no_delay(true), e);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serve(std::move(sock), std::move(slot), l.next_worker(), l, sh),
                   orv_util::LogEscaped(ORV_LOG, "HTTP connection"));
  }
}

}  // namespace orv_app_lib::server::server
