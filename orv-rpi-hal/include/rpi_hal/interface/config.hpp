/*
 * Holds the settings for one peripheral as plain, comparable records, with PeriphConfig choosing
 * between an analog channel and a UART. Optional fields keep "not given" apart from any given
 * value, so defaults are filled in only on reading, as event_interval() and update_interval() do.
 */
#pragma once
// Configuration records of the peripheral devices (read from the settings).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "hal_drivers/pump/peristaltic/masterflex/config.hpp"
#include "rpi_hal/periphs/index.hpp"

namespace rpi_hal::interface::config {

struct MioSettings {
  std::optional<uint16_t> event_interval_ms;
  std::optional<uint16_t> update_interval_ms;
  std::optional<uint16_t> rx_averaging_samples;

  // Only an absent value becomes 50 ms; a stored 0 is returned as 0 ms.
  std::chrono::milliseconds event_interval() const { return std::chrono::milliseconds(event_interval_ms.value_or(50)); }
  std::chrono::milliseconds update_interval() const {
    return std::chrono::milliseconds(update_interval_ms.value_or(100));
  }
  // Compares the stored optionals, not the effective intervals: an unset event_interval_ms differs
  // from an explicit 50, though event_interval() returns 50 ms for both.
  bool operator==(const MioSettings&) const = default;
};

enum class Parity : uint8_t { None, Even, Odd, Mark, Space };
enum class Rs232Mode : uint8_t { Fast, Slow };

struct Rs232Config {
  std::optional<Rs232Mode> mode;
  bool operator==(const Rs232Config&) const = default;
};

struct Rs485Config {
  std::optional<bool> termination_enabled;
  std::optional<std::chrono::nanoseconds> after_transmit_delay;
  bool operator==(const Rs485Config&) const = default;
};

// Line mode: variant names "Rs232" and "Rs485".
using UartMode = std::variant<Rs232Config, Rs485Config>;

struct UartOpenOptions {
  std::optional<uint32_t> baud;
  std::optional<Parity> parity;
  std::optional<uint8_t> data_bits;
  std::optional<uint8_t> stop_bits;
  std::optional<UartMode> mode;
  bool operator==(const UartOpenOptions&) const = default;
};

struct UartConfig {
  std::string type;  // driver name: "pp6", "ohaus" or "scipres"
  std::optional<UartOpenOptions> settings;
  // An empty optional and a stored JSON null are distinct states and compare unequal.
  std::optional<nlohmann::json> config;
  // Two has the enumerator value 0, so as an array index it selects the first port.
  periphs::uart::UartIndex periph = periphs::uart::UartIndex::Two;
  bool operator==(const UartConfig&) const = default;
};

struct MioConfig {
  MioSettings settings;
  hal_drivers::pump::peristaltic::masterflex::config::MioConfig config;
  periphs::mio::MioIndex periph = periphs::mio::MioIndex::Zero;
  bool operator==(const MioConfig&) const = default;
};

// Variant names "MioConfig" and "UartConfig".
using PeriphConfig = std::variant<MioConfig, UartConfig>;

}  // namespace rpi_hal::interface::config
