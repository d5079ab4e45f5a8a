#pragma once
// A TCP peer's address and port as a plain value, so that the event headers
// need no networking library. Conversions to and from Asio's endpoint are in
// orv_events/socket_address_asio.hpp, for the networking code alone.
//
//   auto a = to_socket_address(socket.remote_endpoint());
//   a.to_string();   // "127.0.0.1:40000"
//   a == b;          // family, bytes, scope and port alike (no IPv4-mapped folding)

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace orv_events::events {

struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network byte order: the first 4 bytes for V4 (the rest stay zero), all 16 for V6.
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope_id = 0;  // V6 only
  std::uint16_t port = 0;

  // The address alone: "127.0.0.1", "::1".
  std::string address_text() const;
  // "<address>:<port>".
  std::string to_string() const;

  auto operator<=>(const SocketAddress&) const = default;
};

}  // namespace orv_events::events
