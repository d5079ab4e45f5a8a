/*
 * Copies a TCP endpoint field by field into the plain value and back, so family, address bytes,
 * IPv6 scope and port survive the round trip.
 */
#pragma once
// SocketAddress to and from Asio's TCP endpoint.

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>

#include "orv_events/socket_address.hpp"

namespace orv_events::events {

inline SocketAddress to_socket_address(const boost::asio::ip::tcp::endpoint& e) {
  SocketAddress a;
  a.port = e.port();
  const auto ip = e.address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    // Fills four of the sixteen bytes. The others stay zero from initialisation, which matters
    // because the defaulted comparison covers the whole array, even for V4.
    std::copy(b.begin(), b.end(), a.bytes.begin());
  } else {
    const auto v6 = ip.to_v6();
    const auto b = v6.to_bytes();
    a.family = SocketAddress::Family::V6;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    a.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  }
  return a;
}

inline boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddress& a) {
  namespace ip = boost::asio::ip;
  if (a.family == SocketAddress::Family::V4) {
    ip::address_v4::bytes_type b;
    std::copy_n(a.bytes.begin(), b.size(), b.begin());
    return {ip::address_v4(b), a.port};
  }
  ip::address_v6::bytes_type b;
  std::copy_n(a.bytes.begin(), b.size(), b.begin());
  return {ip::address_v6(b, a.scope_id), a.port};
}

}  // namespace orv_events::events
