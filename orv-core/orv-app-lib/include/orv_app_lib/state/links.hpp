#pragma once
// Reading stored setup nodes and proposing which lab device stands for which
// device of a stored model.

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json/json.hpp"
#include "orv_app_lib/web/setup.hpp"
#include "orv_types/device/list.hpp"

namespace orv_app_lib::state::utils {

// Name, type and channel count of a stored device or container node. The
// texts point into the node.
struct NodeSummary {
  std::optional<std::size_t> live;
  std::optional<std::string_view> name;
  std::optional<std::string_view> type;
};

// name: "name", else "base"."name"; type: "base"."type" when "base" is
// present, else "type"; live: the length of a "live" array. Values of the
// wrong JSON type count as absent.
NodeSummary extract_data(const common::json::Json& node);

// The node of a stored entry: entry.<key> when that is an object, else the entry.
const common::json::Json& entry_node(const common::json::Json& entry, std::string_view key);

// Decimal key texts ("007" is 7); none for anything else or out of range.
std::optional<std::uint8_t> parse_u8_key(std::string_view text);
std::optional<std::uint64_t> parse_u64_key(std::string_view text);

// Links the devices of a stored setup document to the lab's devices: by name
// and type, then by name, then by type. Never fails; an unusable document
// gives no links.
web::setup::DeviceLinks guess_device_links(const orv_types::device::DeviceList& lab_devices,
                                           const std::optional<common::json::Json>& setup);

}  // namespace orv_app_lib::state::utils
