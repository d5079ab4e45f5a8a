/*
 * Renders a socket address as text through an Asio endpoint, with or without the port after a
 * colon.
 */
#include "orv_events/socket_address.hpp"

#include "orv_events/socket_address_asio.hpp"

namespace orv_events::events {

std::string SocketAddress::address_text() const { return to_endpoint(*this).address().to_string(); }

std::string SocketAddress::to_string() const { return address_text() + ":" + std::to_string(port); }

}  // namespace orv_events::events
