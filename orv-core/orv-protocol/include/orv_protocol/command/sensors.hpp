#pragma once
// Sensor payloads (balance, pressure transducer, pH, optical density,
// temperature), the test device, and the name-only set_config record.

#include <array>
#include <cstdint>
#include <optional>

#include "orv_protocol/codec.hpp"
#include "orv_protocol/command/list.hpp"

namespace orv_protocol::command {

namespace balance::status {
struct Command {
  std::optional<float> weight;
  std::optional<uint8_t> unit;
  ORV_FIELDS(weight, unit)
  bool operator==(const Command&) const = default;
};
using Commands = ReportList<Command>;
// Grams per unit code (0 gram, 1 ounce, 2 pound, 3 kilogram, 4 carat, 5 newton).
std::optional<float> grams_per_unit(uint8_t unit);
}  // namespace balance::status

namespace balance::tare {
inline constexpr uint16_t kTareCommandId = 257;
inline constexpr uint16_t kZeroCommandId = 259;
struct Command {
  uint8_t flag = 0;
  ORV_FIELDS(flag)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace balance::tare

namespace pressure::transducer::status {
struct Command {
  std::optional<float> pressure;
  std::optional<uint8_t> unit;
  ORV_FIELDS(pressure, unit)
  bool operator==(const Command&) const = default;
};
using Commands = ReportList<Command>;
// Torr per unit code (0 torr, 1 psi, 2 atm, 3 pascal, 4 bar).
std::optional<float> torr_per_unit(uint8_t unit);
}  // namespace pressure::transducer::status

// Travels only inside device actions.
namespace pressure::transducer::tare {
struct Command {
  uint8_t flag = 0;
  ORV_FIELDS(flag)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace pressure::transducer::tare

namespace ph::status {
struct Command {
  std::optional<float> ph;
  ORV_FIELDS(ph)
  bool operator==(const Command&) const = default;
};
using Commands = ReportList<Command>;
}  // namespace ph::status

namespace ph::set_calibration {
inline constexpr uint16_t kCommandId = 256;
struct Command {
  std::optional<float> value;
  ORV_FIELDS(value)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace ph::set_calibration

namespace optical_density::status {
struct Command {
  std::optional<float> reserved;
  std::optional<float> transmitted;
  std::optional<float> ninety_deg;
  ORV_FIELDS(reserved, transmitted, ninety_deg)
  bool operator==(const Command&) const = default;
};
using Commands = ReportList<Command>;
}  // namespace optical_density::status

// Static data of a temperature probe; travels only inside device actions.
namespace temperature::stat {
struct Command {
  std::optional<uint8_t> icon;
  std::optional<float> min_temp;
  std::optional<float> max_temp;
  ORV_FIELDS(icon, min_temp, max_temp)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace temperature::stat

namespace types::optical_density::orvane::config {
struct CalibrationPoint {
  float tx = 0;
  float od = 0;
  float mcfarland = 0;
  ORV_FIELDS(tx, od, mcfarland)
  bool operator==(const CalibrationPoint&) const = default;
};
struct CalibrationPoints {
  std::array<CalibrationPoint, 5> points{};
  ORV_FIELDS(points)
  bool operator==(const CalibrationPoints&) const = default;
};
// Three calibration sets; always 180 bytes on the wire.
struct StoredConfig {
  std::array<CalibrationPoints, 3> sets{};
  ORV_FIELDS(sets)
  bool operator==(const StoredConfig&) const = default;
};
struct OptionalCalibrationPoint {
  std::optional<float> tx;
  std::optional<float> od;
  std::optional<float> mcfarland;
  ORV_FIELDS(tx, od, mcfarland)
  bool operator==(const OptionalCalibrationPoint&) const = default;
};
// Three groups of five slots, group by group.
struct CalibrationPointUpdate {
  std::array<std::array<std::optional<OptionalCalibrationPoint>, 5>, 3> sets{};
  ORV_FIELDS(sets)
  bool operator==(const CalibrationPointUpdate&) const = default;
};
}  // namespace types::optical_density::orvane::config

namespace types::optical_density::orvane::set_config {
inline constexpr uint16_t kCommandId = 1;
struct Commands {
  std::optional<Text<32>> name;
  std::optional<config::StoredConfig> stored_config;
  std::optional<config::CalibrationPointUpdate> point_update;
  ORV_FIELDS(name, stored_config, point_update)
  bool operator==(const Commands&) const = default;
};
}  // namespace types::optical_density::orvane::set_config

// Name-only set_config shared by several kinds.
namespace types::common::set_config {
inline constexpr uint16_t kCommandId = 1;
struct Commands {
  std::optional<Text<32>> name;
  ORV_FIELDS(name)
  bool operator==(const Commands&) const = default;
};
}  // namespace types::common::set_config

namespace types::test_device::set_roc {
inline constexpr uint16_t kCommandId = 257;
struct Command {
  uint16_t roc = 0;
  ORV_FIELDS(roc)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace types::test_device::set_roc

namespace types::test_device::status {
struct Command {
  uint16_t roc = 0;
  uint32_t value = 0;
  ORV_FIELDS(roc, value)
  bool operator==(const Command&) const = default;
};
using Commands = ReportList<Command>;
}  // namespace types::test_device::status

}  // namespace orv_protocol::command
