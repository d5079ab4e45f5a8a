#pragma once
// Serial link settings: values common to every port and per-port entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::system::settings::serial {

struct SerialInterfaceSettings {
  std::optional<uint32_t> baud_rate;
  std::optional<uint64_t> discovery_delay_ms;
  std::optional<std::string> port;
  std::optional<uint64_t> rediscovery_duration_ms;
  std::optional<uint64_t> rediscovery_interval_ms;
  std::optional<bool> shared_bus;
  std::optional<uint64_t> transmit_interval_ms;
  std::optional<bool> block;

  bool operator==(const SerialInterfaceSettings&) const = default;
};

inline constexpr uint32_t kDefaultBaudRate = 115200;
inline constexpr uint64_t kDefaultDiscoveryDelayMs = 1000;
inline constexpr uint64_t kDefaultRediscoveryDurationMs = 50;
inline constexpr uint64_t kDefaultTransmitIntervalMs = 5;

struct SerialSettings {
  std::optional<SerialInterfaceSettings> common;
  std::optional<std::vector<SerialInterfaceSettings>> ports;

  // `common` with the four timing values set, no `ports`.
  static SerialSettings default_settings();

  // Per-port lookups: the first entry of `ports` naming the port decides
  // alone (keys it leaves out take the built-in default); without one,
  // `common`, then the built-in default.
  uint32_t baud_rate(std::string_view port) const;
  uint64_t initialization_delay_ms(std::string_view port) const;
  uint64_t rediscovery_duration_ms(std::string_view port) const;
  std::optional<uint64_t> rediscovery_interval_ms(std::string_view port) const;
  uint64_t transmit_interval_ms(std::string_view port) const;
  std::optional<bool> shared_bus(std::string_view port) const;
  // Only a matching entry of `ports` can block a port.
  bool port_is_blocked(std::string_view port) const;

  bool operator==(const SerialSettings&) const = default;

 private:
  const SerialInterfaceSettings* entry_for(std::string_view port) const;
  const SerialInterfaceSettings* source_for(std::string_view port) const;
};

}  // namespace common::system::settings::serial
