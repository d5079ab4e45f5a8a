#pragma once
// One connection of the recipe socket, served until it closes or Shutdown.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "orv_app_lib/server/accept.hpp"
#include "orv_bg/tcp/budget.hpp"
#include "orv_bg/tcp/server.hpp"
#include "orv_events/events.hpp"

namespace orv_bg::tcp::server {

// "host:port", a v6 host in brackets.
std::string addr_text(const boost::asio::ip::tcp::endpoint& e);

// Serves `socket`, connected from `peer`, on the socket's executor (a strand):
// its requests go out on `tx` within `budget`, and what `rx` brings for it is
// written back. It keeps itself alive until it closes; `slot` goes back then.
void serve(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer, Sender tx,
           orv_events::events::Receiver rx, const std::string& version,
           orv_app_lib::server::accept::ConnectionCap::Slot slot, std::shared_ptr<budget::RequestBudget> budget,
           std::shared_ptr<const ClaimCheck> check);

}  // namespace orv_bg::tcp::server
