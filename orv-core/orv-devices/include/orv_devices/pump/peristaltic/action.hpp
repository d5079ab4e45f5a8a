/*
 * Gives every pump action a C++ type and joins them in the variant Action, which try_from reads
 * from JSON and to_json writes back. SetConfig and SetCalibration are variants themselves, with
 * one form per kind of pump, which is why reading them takes the pump's Config. The Variant
 * specializations at the end name the alternatives by position.
 */
#pragma once
// Typed actions of the peristaltic pump, their readers and their JSON form.

#include <variant>

#include "common/action/action.hpp"
#include "common/action/set_config.hpp"
#include "orv_devices/pump/peristaltic/records.hpp"

namespace orv_devices::pump::peristaltic::action {

namespace sc = common::action::set_config;
// Needed because Action in this namespace means the variant below, not the common wrapper.
template <class T>
using Envelope = common::action::Action<T>;

using SetConfig = std::variant<Envelope<sc::Form8>, Envelope<sc::Form3>, Envelope<sc::Form4>>;
// Stands first in SetCalibration, so a default-constructed one holds no calibration.
struct NoCalibration {
  bool operator==(const NoCalibration&) const = default;
};
using SetCalibration = std::variant<
    NoCalibration, Envelope<common::action::types::pump::peristaltic::masterflex::set_calibration::ActionCommand>,
    Envelope<common::action::types::pump::peristaltic::orvane::calc_frequency::ActionCommand>>;
using UpdateRecord = Envelope<common::action::UpdateRecordCommand>;
using Start = Envelope<common::action::pump::start::ActionCommand>;
using Stop = Envelope<common::action::pump::stop::ActionCommand>;
using ChangeSpeed = Envelope<common::action::pump::change_speed::ActionCommand>;
using Action = std::variant<SetConfig, UpdateRecord, Start, Stop, ChangeSpeed, SetCalibration>;

template <class T>
using Result = orv_util::Result<T, common::error::Error>;

// Reads with the SetConfig and SetCalibration forms of `config`.
Result<Action> try_from(const Config& config, const common::json::Json& v);
// Reads UpdateRecord, Start, Stop and ChangeSpeed only.
Result<Action> try_from(const common::json::Json& v);
// Externally tagged: {"Start": envelope}, {"SetConfig": {"Sim": envelope}}, ...
common::json::Result<common::json::Json> to_json(const Action& a);

}  // namespace orv_devices::pump::peristaltic::action

// Tells the JSON code that this alternative has no content of its own.
template <>
inline constexpr bool common::json::is_unit<orv_devices::pump::peristaltic::action::NoCalibration> = true;
template <>
struct common::json::Variant<orv_devices::pump::peristaltic::action::SetConfig> {
  static constexpr std::string_view name = "SetConfig";
  // Same order as the variant: Form8 is "Sim", Form3 "MasterFlex", Form4 "Orvane".
  static constexpr std::array<std::string_view, 3> names = {"Sim", "MasterFlex", "Orvane"};
};
template <>
struct common::json::Variant<orv_devices::pump::peristaltic::action::SetCalibration> {
  static constexpr std::string_view name = "SetCalibration";
  // Index 0 is NoCalibration, written as "None".
  static constexpr std::array<std::string_view, 3> names = {"None", "MasterFlex", "Orvane"};
};
template <>
struct common::json::Variant<orv_devices::pump::peristaltic::action::Action> {
  static constexpr std::string_view name = "Action";
  // Moving a type in Action without moving its name here would label one action as another: index
  // 2 must stay Start in both.
  static constexpr std::array<std::string_view, 6> names = {"SetConfig", "UpdateRecord", "Start",
                                                            "Stop",      "ChangeSpeed",  "SetCalibration"};
};
