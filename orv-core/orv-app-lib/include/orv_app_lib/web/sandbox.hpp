/*
 * Holds a drawing as nested maps of plain values and describes each type to the JSON toolkit.
 * SandboxData is the root: it holds connection lines, container nodes, and per device a further
 * map of nodes, with NodeData shared by containers and device nodes. The Record specialisations
 * tie each JSON key to a member, and reading or writing through the toolkit relies on those
 * tables. Nothing here checks that a node number used in one map exists in another.
 */
#pragma once
// The browser's workspace drawing: device nodes, container nodes and the
// connection lines, kept and handed back unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"

namespace orv_app_lib::web::sandbox {

// Coordinates are single precision: whole numbers are exact up to 16777216, and finer input is
// rounded to the nearest float. Equality compares exactly, without a tolerance.
struct Point {
  float x = 0;
  float y = 0;
  bool operator==(const Point&) const = default;
};

struct NodeData {
  Point centroid;
  // Unset is a third state beside true and false, and equality tells it from false.
  std::optional<bool> controlsVisible;
  // Held as a general JSON value, so its shape is not fixed by this type.
  common::json::Json display;
  bool dragEnabled = false;
  std::optional<Point> dragStart;
  float rotation = 0;
  bool selected = false;
  float x = 0;
  float y = 0;
  // Compares member by member, so it needs == on the JSON type too; without that the defaulted
  // operator would be deleted.
  bool operator==(const NodeData&) const = default;
};

struct DeviceSandboxData {
  std::map<std::uint64_t, NodeData> nodes;
  bool operator==(const DeviceSandboxData&) const = default;
};

struct ConnectingPoint {
  float x = 0;
  float y = 0;
  // Unset differs from node 0, which is a possible key in the node maps.
  std::optional<std::uint64_t> node;
  bool operator==(const ConnectingPoint&) const = default;
};

struct ConnectionData {
  std::optional<std::vector<ConnectingPoint>> connecting_points;
  std::optional<std::string> port_0_class;
  std::optional<std::string> port_0_parent_key;
  std::optional<std::string> port_1_class;
  std::optional<std::string> port_1_parent_key;
  bool operator==(const ConnectionData&) const = default;
};

// An unset map and an empty one are different values here: they compare unequal, so replacing one
// with the other changes the drawing.
struct SandboxData {
  std::optional<std::map<std::uint64_t, ConnectionData>> connections;
  std::optional<std::map<std::uint64_t, NodeData>> containers;
  // The key type limits device ids to 0..255, the same range as both sides of the mapping given to
  // swap_device_id.
  std::optional<std::map<std::uint8_t, DeviceSandboxData>> devices;

  // Re-keys the device drawings old id -> new id; ids not in the mapping lose
  // their drawing; "devices" is present afterwards.
  void swap_device_id(const std::map<std::uint8_t, std::uint8_t>& mapping);
  bool operator==(const SandboxData&) const = default;
};

}  // namespace orv_app_lib::web::sandbox

namespace common::json {
namespace sb_ = orv_app_lib::web::sandbox;
// The quoted keys are the JSON format and the member pointers are the C++ side, so a member can be
// renamed without changing the JSON as long as its key stays.
template <>
struct Record<sb_::Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::make_tuple(field("x", &sb_::Point::x), field("y", &sb_::Point::y));
};
template <>
struct Record<sb_::NodeData> {
  using P = sb_::NodeData;
  static constexpr std::string_view name = "NodeData";
  // A member added to NodeData needs an entry here as well; otherwise it takes part in equality
  // but is missing from this table.
  static constexpr auto fields = std::make_tuple(
      field("centroid", &P::centroid), field("controlsVisible", &P::controlsVisible), field("display", &P::display),
      field("dragEnabled", &P::dragEnabled), field("dragStart", &P::dragStart), field("rotation", &P::rotation),
      field("selected", &P::selected), field("x", &P::x), field("y", &P::y));
};
template <>
struct Record<sb_::DeviceSandboxData> {
  static constexpr std::string_view name = "DeviceSandboxData";
  static constexpr auto fields = std::make_tuple(field("nodes", &sb_::DeviceSandboxData::nodes));
};
template <>
struct Record<sb_::ConnectingPoint> {
  using P = sb_::ConnectingPoint;
  static constexpr std::string_view name = "ConnectingPoint";
  static constexpr auto fields = std::make_tuple(field("x", &P::x), field("y", &P::y), field("node", &P::node));
};
template <>
struct Record<sb_::ConnectionData> {
  using P = sb_::ConnectionData;
  static constexpr std::string_view name = "ConnectionData";
  static constexpr auto fields = std::make_tuple(
      field("connecting_points", &P::connecting_points), field("port_0_class", &P::port_0_class),
      field("port_0_parent_key", &P::port_0_parent_key), field("port_1_class", &P::port_1_class),
      field("port_1_parent_key", &P::port_1_parent_key));
};
template <>
struct Record<sb_::SandboxData> {
  using P = sb_::SandboxData;
  static constexpr std::string_view name = "SandboxData";
  static constexpr auto fields = std::make_tuple(field("connections", &P::connections),
                                                 field("containers", &P::containers), field("devices", &P::devices));
};
}  // namespace common::json
