#pragma once
// Peripheral-layer section: tick periods and the device configured on each
// on-board peripheral.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace common::system::pal {

// Peripheral key text: "mio0".."mio2", "uart2".."uart5".
using PeriphKey = std::string;

struct PalDevice {
  std::string name;
  std::optional<std::string> type;
  std::optional<nlohmann::json> settings;
  std::optional<nlohmann::json> config;

  std::string get_name() const { return name; }

  bool operator==(const PalDevice&) const = default;
};

struct Pal {
  std::optional<uint64_t> event_interval_ms;
  std::optional<uint64_t> status_interval_ms;
  std::optional<std::unordered_map<PeriphKey, PalDevice>> devices;

  bool operator==(const Pal&) const = default;
};

}  // namespace common::system::pal
