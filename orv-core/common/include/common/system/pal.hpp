#pragma once
// Peripheral-layer section: tick periods and the device configured on each
// on-board peripheral.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <map>

#include <nlohmann/json.hpp>

#include "common/error/error.hpp"
#include "orv_util/result.hpp"

namespace rpi_hal::interface::messages {
struct CreateDeviceMessage;
}

namespace common::system::pal {

// Peripheral key text: "mio0".."mio2", "uart2".."uart5".
using PeriphKey = std::string;
bool is_periph_key(std::string_view key);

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
  std::optional<std::map<PeriphKey, PalDevice>> devices;

  // Stores the device of a message under its peripheral, keeping the stored
  // device's `settings`. Without `devices` nothing is stored. A configuration
  // that TOML cannot hold keeps the previous entry (logged).
  orv_util::Status<error::Error> set_pal_device(rpi_hal::interface::messages::CreateDeviceMessage message);

  // Periods for the peripheral-layer worker: 1 ms and 50 ms when absent or 0.
  uint64_t event_interval() const { return event_interval_ms.value_or(0) ? *event_interval_ms : 1; }
  uint64_t status_interval() const { return status_interval_ms.value_or(0) ? *status_interval_ms : 50; }

  bool operator==(const Pal&) const = default;
};

}  // namespace common::system::pal
