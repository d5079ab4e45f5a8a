#pragma once
// Protocol-level pump types and the checking of start commands.

#include <cstdint>
#include <optional>
#include <string>

#include "orv_protocol/command/pump.hpp"
#include "orv_util/result.hpp"

namespace orv_protocol::device::pump {

enum class Mode : uint8_t { Continuous = 0, Finite = 1 };
const char* display(Mode m);     // "continuous", "finite"
const char* debug_name(Mode m);  // "Continuous", "Finite"

namespace peristaltic {
enum class Status : uint8_t { Stopped = 0, Clockwise = 1, CounterClockwise = 2 };
enum class RateUnits : uint8_t { Rpm = 0, UlMin = 1, UlHr = 2, MlMin = 3, MlHr = 4 };
enum class FiniteUnits : uint8_t {
  Steps = 0,
  Seconds = 1,
  Minutes = 2,
  Degrees = 3,
  Ml = 4,
  Ul = 5,
  Revolutions = 6,
};
const char* display(Status s);
const char* debug_name(Status s);
const char* debug_name(RateUnits u);
const char* debug_name(FiniteUnits u);
}  // namespace peristaltic

namespace syringe {
enum class Status : uint8_t { Stopped = 0, Infusing = 1, Withdrawing = 2, Paused = 3 };
enum class RateUnits : uint8_t { UlMin = 0, UlHr = 1, MlMin = 2, MlHr = 3 };
enum class FiniteUnits : uint8_t { Ul = 0, Ml = 1 };
const char* display(Status s);
const char* debug_name(Status s);
const char* debug_name(RateUnits u);
const char* debug_name(FiniteUnits u);
}  // namespace syringe

namespace detail {

// The start-parameter error of one pump kind, over its status and unit codes.
// `ModeRule`: the kind also refuses a mode it does not allow (NotAllowedMode).
template <class S, class R, class F, bool ModeRule>
class StartError {
 public:
  enum class Kind : uint8_t {
    InvalidMode,
    InvalidStatus,
    InvalidDirection,
    InvalidFiniteUnits,
    InvalidRateUnits,
    NotAllowedMode,
    NotAllowedRateUnits,
    NotAllowedFiniteUnits,
    InvalidFiniteParams,
  };
  static StartError invalid_mode(uint8_t v) { return StartError(Kind::InvalidMode, v); }
  static StartError invalid_status(uint8_t v) { return StartError(Kind::InvalidStatus, v); }
  static StartError invalid_direction(S s) { return StartError(Kind::InvalidDirection, uint8_t(s)); }
  static StartError invalid_finite_units(std::optional<uint8_t> v) {
    StartError e(Kind::InvalidFiniteUnits, v.value_or(0));
    e.present_ = v.has_value();
    return e;
  }
  static StartError invalid_rate_units(uint8_t v) { return StartError(Kind::InvalidRateUnits, v); }
  static StartError not_allowed_mode(Mode m) requires ModeRule { return StartError(Kind::NotAllowedMode, uint8_t(m)); }
  static StartError not_allowed_rate_units(R u) { return StartError(Kind::NotAllowedRateUnits, uint8_t(u)); }
  static StartError not_allowed_finite_units(F u) { return StartError(Kind::NotAllowedFiniteUnits, uint8_t(u)); }
  static StartError invalid_finite_params() { return StartError(Kind::InvalidFiniteParams, 0); }

  Kind kind() const { return kind_; }
  // The carried code (a raw value or the carried enum's code).
  uint8_t code() const { return code_; }
  bool code_present() const { return present_; }
  // "InvalidMode(2)", "InvalidFiniteUnits(Some(7))", "InvalidDirection(Stopped)"
  std::string debug_string() const;
  bool operator==(const StartError&) const = default;

 private:
  StartError(Kind k, uint8_t c) : kind_(k), code_(c) {}
  Kind kind_;
  uint8_t code_;
  bool present_ = true;
};

// A checked start command of one pump kind.
template <class E, class S, class R, class F>
struct StartParams {
  using Error = E;
  using Status = S;
  using RateUnits = R;
  using FiniteUnits = F;
  Mode mode = Mode::Continuous;
  S status = S::Stopped;
  R rate_units{};
  float rate = 0;
  std::optional<float> finite_value;
  std::optional<F> finite_units;
  static orv_util::Result<StartParams, E> try_from(const command::pump::start::Command& c);
  bool operator==(const StartParams&) const = default;
};

}  // namespace detail

namespace peristaltic {
using Error = detail::StartError<Status, RateUnits, FiniteUnits, false>;
using StartParams = detail::StartParams<Error, Status, RateUnits, FiniteUnits>;
}  // namespace peristaltic

namespace syringe {
using Error = detail::StartError<Status, RateUnits, FiniteUnits, true>;
using StartParams = detail::StartParams<Error, Status, RateUnits, FiniteUnits>;
}  // namespace syringe

// Start-parameter error of either pump kind.
class Error {
 public:
  enum class Kind : uint8_t { Peristaltic, Syringe };
  Error(peristaltic::Error e) : kind_(Kind::Peristaltic), peristaltic_(e) {}
  Error(syringe::Error e) : kind_(Kind::Syringe), syringe_(e) {}
  Kind kind() const { return kind_; }
  const std::optional<peristaltic::Error>& peristaltic() const { return peristaltic_; }
  const std::optional<syringe::Error>& syringe() const { return syringe_; }
  // "Peristaltic(InvalidMode(2))"
  std::string debug_string() const;
  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::optional<peristaltic::Error> peristaltic_;
  std::optional<syringe::Error> syringe_;
};

}  // namespace orv_protocol::device::pump

namespace orv_protocol::device {

// Device-family protocol error. Only the pump family carries a detail so far.
class Error {
 public:
  enum class Kind : uint8_t { Balance, MassFlow, Ph, Pressure, Pump, Valve };
  Error(pump::Error e) : kind_(Kind::Pump), pump_(e) {}
  static Error family(Kind k) { return Error(k); }
  Kind kind() const { return kind_; }
  const std::optional<pump::Error>& pump() const { return pump_; }
  // "Pump(Syringe(InvalidStatus(4)))", "Balance"
  std::string debug_string() const;
  bool operator==(const Error&) const = default;

 private:
  explicit Error(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<pump::Error> pump_;
};

}  // namespace orv_protocol::device

namespace orv_protocol::device::temperature {
// How a temperature channel is shown.
enum class Icon : uint8_t { DisplayOnly = 0, Probe = 1, Inline = 2 };
// 0, 1 and 2 give the three icons, anything else nullopt.
std::optional<Icon> icon_from_code(uint64_t code);
}  // namespace orv_protocol::device::temperature
