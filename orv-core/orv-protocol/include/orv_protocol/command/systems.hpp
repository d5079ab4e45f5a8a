/*
 * Bundles the pumps, balances, pressure transducers and pinch valve of one system into single
 * records for configuring, acting and reporting. A part is found by its slot in a fixed array, not
 * by a counted list, and an absent slot stands for a part the record says nothing about. The parts
 * mostly reuse the records of the stand-alone devices, so a change to one of those also changes
 * the layout here. The field order given to ORV_FIELDS is the layout both ends must share.
 */
#pragma once
// Payloads of whole systems: the TFF filtration system, the second system
// product's status entries and the pressure controller's set_setpoint.

#include <array>
#include <cstdint>
#include <optional>

#include "orv_protocol/codec.hpp"
#include "orv_protocol/command/list.hpp"
#include "orv_protocol/command/pump.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "orv_protocol/command/types/pump_peristaltic.hpp"

namespace orv_protocol::command::types::systems::tff {

namespace set_config {
// Other device kinds use id 1 with different layouts, so the id alone does not select this record.
inline constexpr uint16_t kCommandId = 1;
struct PumpSetConfig {
  std::optional<Text<32>> name;
  // The command:: prefix is needed: plain pump would find types::pump first, as the next field
  // does.
  std::optional<command::pump::peristaltic::stat::Command> stat;
  std::optional<pump::peristaltic::masterflex::scaling::Command> config;
  ORV_FIELDS(name, stat, config)
  bool operator==(const PumpSetConfig&) const = default;
  // The one-channel MasterFlex set_config record of this pump.
  pump::peristaltic::masterflex::set_config::Commands to_masterflex_set_config() const;
};
struct BalanceSetConfig {
  std::optional<Text<32>> name;
  ORV_FIELDS(name)
  bool operator==(const BalanceSetConfig&) const = default;
};
struct PressureTransducerSetConfig {
  std::optional<Text<32>> name;
  ORV_FIELDS(name)
  bool operator==(const PressureTransducerSetConfig&) const = default;
};
struct PinchValveSetConfig {
  std::optional<Text<32>> name;
  ORV_FIELDS(name)
  bool operator==(const PinchValveSetConfig&) const = default;
};
// Feed, buffer and permeate pump, then the balance, pressure and pinch children.
struct Commands {
  // Array slots carry no count, only a presence byte each. An entirely absent record is therefore
  // 3 + 1 + 1 + 1 = 6 zero bytes before stuffing.
  std::array<std::optional<PumpSetConfig>, 3> pumps{};
  std::optional<BalanceSetConfig> balance;
  std::optional<PressureTransducerSetConfig> pressure_transducer;
  std::optional<PinchValveSetConfig> pinch_valve;
  ORV_FIELDS(pumps, balance, pressure_transducer, pinch_valve)
  bool operator==(const Commands&) const = default;
  static Commands new_record() { return Commands{}; }
};
}  // namespace set_config

namespace action {
inline constexpr uint16_t kCommandId = 256;
// 0 start (also a change of speed), 1 stop; 2 is not produced by the host.
enum class PumpActionKind : uint8_t { Start = 0, Stop = 1, Other = 2 };
// The overload is chosen by the enum type and ignores the value. Enumerators run from 0 without
// gaps, so a new one must also raise this count.
constexpr uint32_t orv_enum_variants(PumpActionKind) { return 3; }
enum class BalanceActionKind : uint8_t { Tare = 0, Zero = 1 };
constexpr uint32_t orv_enum_variants(BalanceActionKind) { return 2; }
enum class PressureTransducerActionKind : uint8_t { Tare = 0, Zero = 1 };
constexpr uint32_t orv_enum_variants(PressureTransducerActionKind) { return 2; }
// 1 sets the position; 0 is not produced by the host.
enum class PinchValveActionKind : uint8_t { Other = 0, SetPosition = 1 };
constexpr uint32_t orv_enum_variants(PinchValveActionKind) { return 2; }

struct PumpAction {
  // A default PumpAction is Start with no parameters; nothing ties the two fields together, so set
  // start as well when building one.
  PumpActionKind kind = PumpActionKind::Start;
  std::optional<command::pump::start::Command> start;
  ORV_FIELDS(kind, start)
  bool operator==(const PumpAction&) const = default;
};
struct PinchValveAction {
  PinchValveActionKind kind = PinchValveActionKind::SetPosition;
  std::optional<float> position;
  ORV_FIELDS(kind, position)
  bool operator==(const PinchValveAction&) const = default;
};
struct Commands {
  std::array<std::optional<PumpAction>, 3> pumps{};
  // The optional keeps "no action" apart from Tare, whose code is 0.
  std::array<std::optional<BalanceActionKind>, 3> balances{};
  std::array<std::optional<PressureTransducerActionKind>, 3> pressure_transducers{};
  std::optional<PinchValveAction> pinch_valve;
  ORV_FIELDS(pumps, balances, pressure_transducers, pinch_valve)
  bool operator==(const Commands&) const = default;
};
}  // namespace action

namespace status {
// Slots follow the same order as in the action record. Unlike a ReportList, each slot has a
// presence byte, so a silent part can be left out without shifting the others.
struct Commands {
  std::array<std::optional<command::pump::status::Command>, 3> pumps{};
  std::array<std::optional<command::balance::status::Command>, 3> balances{};
  std::array<std::optional<command::pressure::transducer::status::Command>, 3> pressure_transducers{};
  std::optional<float> pinch_valve;
  ORV_FIELDS(pumps, balances, pressure_transducers, pinch_valve)
  bool operator==(const Commands&) const = default;
};
}  // namespace status

}  // namespace orv_protocol::command::types::systems::tff

namespace orv_protocol::command::types::systems::quellis {
// No frame carries these entries yet; only their per-channel lists exist.
namespace reservoir_status {
// A present entry holds four floats with no count, 16 bytes after its presence byte.
struct Command {
  std::array<float, 4> values{};
  ORV_FIELDS(values)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace reservoir_status
namespace stream_status {
struct Command {
  std::array<float, 4> values{};
  uint8_t first = 0;
  uint8_t second = 0;
  ORV_FIELDS(values, first, second)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace stream_status
}  // namespace orv_protocol::command::types::systems::quellis

namespace orv_protocol::command::pressure::controller::set_setpoint {
// Neither field is optional, so changing the setpoint also sends a mode, 0 unless set. To leave a
// channel alone, leave its entry absent.
struct Command {
  float setpoint = 0;
  uint8_t mode = 0;
  ORV_FIELDS(setpoint, mode)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace orv_protocol::command::pressure::controller::set_setpoint
