/*
 * Gives the pump's actions static types, so that JSON is parsed once and the pump then works on a
 * variant. The reader needs the current Config because SetConfig, SetPlunger and Initialize each
 * have a simulated and a TriContinent form, while the other five actions have one form. The traits
 * at the end name the alternatives for the JSON writer and reader.
 */
#pragma once
// Typed actions of the syringe pump, their reader and their JSON form.

#include <variant>

#include "common/action/action.hpp"
#include "common/action/set_config.hpp"
#include "orv_devices/pump/syringe/records.hpp"

namespace orv_devices::pump::syringe::action {

namespace sc = common::action::set_config;
namespace tc = common::action::types::pump::syringe::tricontinent;
template <class T>
using Envelope = common::action::Action<T>;

// The simulated SetPlunger and Initialize, which carry nothing.
struct SimForm {
  bool operator==(const SimForm&) const = default;
};

using SetConfig = std::variant<Envelope<sc::Form7>, Envelope<sc::Form5>>;
using SetPlunger = std::variant<SimForm, Envelope<tc::set_plunger::ActionCommand>>;
using Initialize = std::variant<SimForm, Envelope<tc::initialize::ActionCommand>>;
using UpdateRecord = Envelope<common::action::UpdateRecordCommand>;
using Start = Envelope<common::action::pump::start::ActionCommand>;
using Stop = Envelope<common::action::pump::stop::ActionCommand>;
using ChangeSpeed = Envelope<common::action::pump::change_speed::ActionCommand>;
using SetRotaryValvePosition = Envelope<common::action::valve::rotary::set_position::ActionCommand>;
using Action =
    std::variant<SetConfig, UpdateRecord, Start, Stop, ChangeSpeed, SetRotaryValvePosition, SetPlunger, Initialize>;

// Fixes the error type to common::error::Error for this namespace. The writer to_json returns
// common::json::Result instead, so the two are distinct and errors need converting when passed
// from one to the other.
template <class T>
using Result = orv_util::Result<T, common::error::Error>;

// Reads with the SetConfig, SetPlunger and Initialize forms of `config`.
Result<Action> try_from(const Config& config, const common::json::Json& v);
// Externally tagged: {"Start": envelope}, {"SetPlunger": {"Sim": []}}, ...
common::json::Result<common::json::Json> to_json(const Action& a);

}  // namespace orv_devices::pump::syringe::action

template <>
struct common::json::Codec<orv_devices::pump::syringe::action::SimForm> {
  static Result<orv_devices::pump::syringe::action::SimForm> read(const Json& v) {
    // Accepts an empty array and nothing else. With {"SetPlunger": {"Sim": []}} the inner []
    // yields a SimForm, while [1] or a number falls through to the invalid-type error.
    if (v.is_array() && v.empty()) return orv_devices::pump::syringe::action::SimForm{};
    return orv_util::err(Error::invalid_type(describe(v), "tuple variant"));
  }
  // The value is ignored because it has no state; the result is the same empty array that read
  // accepts, so the form survives a round trip.
  static Json write(const orv_devices::pump::syringe::action::SimForm&) { return Json::array(); }
};
template <>
struct common::json::Variant<orv_devices::pump::syringe::action::SetConfig> {
  static constexpr std::string_view name = "SetConfig";
  // Pairs by position with the variant: "Sim" stands for the Form7 envelope and "TriContinent" for
  // the Form5 envelope. Swapping either list alone would attach the wrong form to a name.
  static constexpr std::array<std::string_view, 2> names = {"Sim", "TriContinent"};
};
template <>
struct common::json::Variant<orv_devices::pump::syringe::action::SetPlunger> {
  static constexpr std::string_view name = "SetPlunger";
  static constexpr std::array<std::string_view, 2> names = {"Sim", "TriContinent"};
};
template <>
struct common::json::Variant<orv_devices::pump::syringe::action::Initialize> {
  static constexpr std::string_view name = "Initialize";
  static constexpr std::array<std::string_view, 2> names = {"Sim", "TriContinent"};
};
template <>
struct common::json::Variant<orv_devices::pump::syringe::action::Action> {
  static constexpr std::string_view name = "Action";
  // Must match the alternatives of Action one for one, in order. A ninth name fails to compile,
  // but a forgotten one does not: std::array would fill the last slot with an empty string_view. A
  // new action therefore needs its type, its name and the array size changed together.
  static constexpr std::array<std::string_view, 8> names = {"SetConfig",  "UpdateRecord", "Start",
                                                            "Stop",       "ChangeSpeed",  "SetRotaryValvePosition",
                                                            "SetPlunger", "Initialize"};
};
