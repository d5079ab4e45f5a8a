#pragma once
// The WebSocket listener: its socket opened by the shared listen, and the loop
// that accepts connections (under the shared backoff and connection cap) and
// hands each to its upgrade.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "orv_app_lib/server/session.hpp"
#include "orv_ws/server.hpp"

namespace orv_ws::session {
struct Context;
}

namespace orv_ws::server {

boost::system::error_code listen(boost::asio::ip::tcp::acceptor& acceptor, const ServerSettings& settings);

// Accepts until the acceptor closes; each connection on a strand of `workers`.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor* acceptor,
                                         boost::asio::io_context::executor_type workers,
                                         std::shared_ptr<session::Context> ctx,
                                         std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions);

}  // namespace orv_ws::server
