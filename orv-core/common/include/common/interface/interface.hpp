#pragma once
// The links through which devices are reached, and the device protocol version.

#include <cstdint>
#include <string_view>

#include "common/json/record.hpp"

namespace common::interface {

enum class Interface : std::uint8_t { Sim = 0, Can = 1, Ethernet = 2, Serial = 3, Virtual = 4, Pal = 5 };

// The member name.
std::string_view to_str(Interface i);

// Protocol version named in device configurations.
enum class OrvaneProtocol : std::uint8_t { V1 = 0 };
inline std::string_view to_str(OrvaneProtocol) { return "V1"; }

}  // namespace common::interface

template <>
struct common::json::Enum<common::interface::Interface> {
  using I = common::interface::Interface;
  static constexpr auto numbers = enum_numbers<I>({I::Sim, I::Can, I::Ethernet, I::Serial, I::Virtual, I::Pal});
};

template <>
struct common::json::Enum<common::interface::OrvaneProtocol> {
  static constexpr auto numbers = enum_numbers<common::interface::OrvaneProtocol>(
      {common::interface::OrvaneProtocol::V1});
};
