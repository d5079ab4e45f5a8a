/*
 * Describes two network record types to the JSON layer by specializing Record: each gives a type
 * name and a compile-time tuple that pairs a key with a pointer to member, so the tables hold no
 * record data.
 */
#pragma once
// JSON forms of the appliance's network records.

#include "common/json/record.hpp"
#include "orv_util/network/adapter.hpp"
#include "orv_util/network/rpi.hpp"

template <>
struct common::json::Record<orv_util::network::AdapterInfo> {
  using A = orv_util::network::AdapterInfo;
  static constexpr std::string_view name = "AdapterInfo";
  // The key text is independent of the member's name, so renaming a member leaves the JSON key
  // unchanged.
  static constexpr auto fields = std::make_tuple(field("mac", &A::mac), field("ip", &A::ip), field("essid", &A::essid));
};

template <>
struct common::json::Record<orv_util::network::rpi::RoutingTableEntry> {
  using R = orv_util::network::rpi::RoutingTableEntry;
  static constexpr std::string_view name = "RoutingTableEntry";
  static constexpr auto fields = std::make_tuple(field("destination", &R::destination), field("gateway", &R::gateway),
                                                 field("genmask", &R::genmask), field("flags", &R::flags),
                                                 field("mss", &R::mss), field("window", &R::window),
                                                 field("irtt", &R::irtt), field("iface", &R::iface));
};
