/*
 * Turns the raw numeric codes of a pump start command into typed parameters, and prints pump and
 * device errors as text. The two try_from conversions stop at the first bad code and return an
 * error that holds it. That error's debug_string turns the code back into a name or number, and
 * the pump and device errors wrap the text in their own names, as in
 * Pump(Syringe(InvalidMode(2))).
 */
#include <string>

#include "orv_protocol/device/pump.hpp"

namespace orv_protocol::device::pump {

const char* display(Mode m) { return m == Mode::Finite ? "finite" : "continuous"; }
const char* debug_name(Mode m) { return m == Mode::Finite ? "Finite" : "Continuous"; }

namespace {
std::string carried(const std::string& name, const std::string& v) { return name + "(" + v + ")"; }
}  // namespace

namespace detail {

// One stored code_ serves many kinds, so kind_ decides whether it prints as a number or is cast
// back to S, R, F or Mode. The unqualified debug_name calls are resolved by argument type when the
// template is instantiated, which picks the overload of the right pump family.
template <class S, class R, class F, bool ModeRule>
std::string StartError<S, R, F, ModeRule>::debug_string() const {
  const std::string c = std::to_string(code_);
  switch (kind_) {
    case Kind::InvalidMode: return carried("InvalidMode", c);
    case Kind::InvalidStatus: return carried("InvalidStatus", c);
    case Kind::InvalidDirection: return carried("InvalidDirection", debug_name(static_cast<S>(code_)));
    // present_ separates a missing unit from a bad one: code 9 prints InvalidFiniteUnits(Some(9)),
    // a missing one InvalidFiniteUnits(None).
    case Kind::InvalidFiniteUnits: return carried("InvalidFiniteUnits", present_ ? "Some(" + c + ")" : "None");
    case Kind::InvalidRateUnits: return carried("InvalidRateUnits", c);
    case Kind::NotAllowedMode: return carried("NotAllowedMode", pump::debug_name(static_cast<Mode>(code_)));
    case Kind::NotAllowedRateUnits: return carried("NotAllowedRateUnits", debug_name(static_cast<R>(code_)));
    case Kind::NotAllowedFiniteUnits: return carried("NotAllowedFiniteUnits", debug_name(static_cast<F>(code_)));
    case Kind::InvalidFiniteParams: return "InvalidFiniteParams";
  }
  return "Unknown";
}

}  // namespace detail

// The member is defined in this source file, so other files can link only against the
// instantiations listed here. A new pump family needs its own line.
template class detail::StartError<peristaltic::Status, peristaltic::RateUnits, peristaltic::FiniteUnits, false>;
template class detail::StartError<syringe::Status, syringe::RateUnits, syringe::FiniteUnits, true>;

namespace peristaltic {

const char* display(Status s) {
  switch (s) {
    case Status::Clockwise: return "clockwise";
    case Status::CounterClockwise: return "counter-clockwise";
    default: return "stopped";
  }
}
const char* debug_name(Status s) {
  switch (s) {
    case Status::Clockwise: return "Clockwise";
    case Status::CounterClockwise: return "CounterClockwise";
    default: return "Stopped";
  }
}
const char* debug_name(RateUnits u) {
  // Indexed by the enum's value, so the names must stay in enumerator order and the bound must
  // match their number.
  static const char* const n[] = {"Rpm", "UlMin", "UlHr", "MlMin", "MlHr"};
  return uint8_t(u) < 5 ? n[uint8_t(u)] : "Unknown";
}
const char* debug_name(FiniteUnits u) {
  static const char* const n[] = {"Steps", "Seconds", "Minutes", "Degrees", "Ml", "Ul", "Revolutions"};
  return uint8_t(u) < 7 ? n[uint8_t(u)] : "Unknown";
}

}  // namespace peristaltic

// Checks run in the order mode, rate units, finite units, and the first failure is the one
// reported. Only the codes are checked: a finite mode without units or value converts as it
// stands.
template <>
orv_util::Result<peristaltic::StartParams, peristaltic::Error> peristaltic::StartParams::try_from(
    const command::pump::start::Command& c) {
  if (c.mode > 1) return orv_util::err(Error::invalid_mode(c.mode));
  StartParams p;
  p.mode = static_cast<Mode>(c.mode);
  // A status never fails here: a code other than 1 or 2, such as 7, becomes Stopped. The syringe
  // conversion rejects codes above 3 instead.
  p.status = c.status == 1 ? Status::Clockwise : c.status == 2 ? Status::CounterClockwise : Status::Stopped;
  if (c.rate_units >= 5) return orv_util::err(Error::invalid_rate_units(c.rate_units));
  p.rate_units = static_cast<RateUnits>(c.rate_units);
  // Absent units are accepted and leave the field at its default.
  if (c.finite_units) {
    if (*c.finite_units > 6) return orv_util::err(Error::invalid_finite_units(c.finite_units));
    p.finite_units = static_cast<FiniteUnits>(*c.finite_units);
  }
  p.rate = c.rate;
  p.finite_value = c.finite_value;
  return p;
}

namespace syringe {

const char* display(Status s) {
  static const char* const n[] = {"stopped", "infusing", "withdrawing", "paused"};
  return uint8_t(s) < 4 ? n[uint8_t(s)] : "stopped";
}
const char* debug_name(Status s) {
  static const char* const n[] = {"Stopped", "Infusing", "Withdrawing", "Paused"};
  return uint8_t(s) < 4 ? n[uint8_t(s)] : "Unknown";
}
const char* debug_name(RateUnits u) {
  static const char* const n[] = {"UlMin", "UlHr", "MlMin", "MlHr"};
  return uint8_t(u) < 4 ? n[uint8_t(u)] : "Unknown";
}
const char* debug_name(FiniteUnits u) { return u == FiniteUnits::Ml ? "Ml" : "Ul"; }

}  // namespace syringe

// All required codes are checked before a parameter is set, in the order mode, status, rate units.
// A command with mode 2 and status 9 therefore reports InvalidMode(2).
template <>
orv_util::Result<syringe::StartParams, syringe::Error> syringe::StartParams::try_from(
    const command::pump::start::Command& c) {
  if (c.mode > 1) return orv_util::err(Error::invalid_mode(c.mode));
  if (c.status > 3) return orv_util::err(Error::invalid_status(c.status));
  if (c.rate_units >= 4) return orv_util::err(Error::invalid_rate_units(c.rate_units));
  StartParams p;
  p.mode = static_cast<Mode>(c.mode);
  p.status = static_cast<Status>(c.status);
  p.rate_units = static_cast<RateUnits>(c.rate_units);
  if (c.finite_units) {
    if (*c.finite_units > 1) return orv_util::err(Error::invalid_finite_units(c.finite_units));
    p.finite_units = static_cast<FiniteUnits>(*c.finite_units);
  }
  p.rate = c.rate;
  p.finite_value = c.finite_value;
  return p;
}

// kind_ tells which of the two nested errors is set, and only that one may be dereferenced.
std::string Error::debug_string() const {
  if (kind_ == Kind::Peristaltic) return "Peristaltic(" + peristaltic_->debug_string() + ")";
  return "Syringe(" + syringe_->debug_string() + ")";
}

}  // namespace orv_protocol::device::pump

namespace orv_protocol::device {

std::string Error::debug_string() const {
  switch (kind_) {
    case Kind::Balance: return "Balance";
    case Kind::MassFlow: return "MassFlow";
    case Kind::Ph: return "Ph";
    case Kind::Pressure: return "Pressure";
    // Pump is the one kind with a nested error, and it prints bare when none is attached.
    case Kind::Pump: return pump_ ? "Pump(" + pump_->debug_string() + ")" : "Pump";
    case Kind::Valve: return "Valve";
  }
  return "Unknown";
}

}  // namespace orv_protocol::device

namespace orv_protocol::device::temperature {
std::optional<Icon> icon_from_code(uint64_t code) {
  // The full 64-bit code is compared before the cast, so a large value cannot be narrowed into a
  // valid icon.
  if (code > 2) return std::nullopt;
  return static_cast<Icon>(code);
}
}  // namespace orv_protocol::device::temperature
