#pragma once
// The upgrade of one accepted connection: its request read and checked (path,
// origin, sign-in, the account's session limits), then its session started.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "orv_app_lib/server/accept.hpp"
#include "orv_app_lib/server/session.hpp"

namespace orv_ws::session {
struct Context;
}

namespace orv_ws::server {

boost::asio::awaitable<void> upgrade(boost::asio::ip::tcp::socket socket,
                                     orv_app_lib::server::accept::ConnectionCap::Slot slot,
                                     std::shared_ptr<session::Context> ctx,
                                     std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions);

}  // namespace orv_ws::server
