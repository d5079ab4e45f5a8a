#pragma once
// The typed actions of the sensor and valve kinds and their JSON form: an
// object whose single key is the variant name ("SetConfig" alone for the test
// device's payload-free SetConfig).

#include <optional>
#include <string>
#include <variant>

#include "common/action/command.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "common/error/error.hpp"

namespace orv_devices::optical_density {
class OpticalDensityProbe;
}

namespace orv_devices::actions {

namespace act = common::action;
using SetConfig = act::set_config::Form2;
using SimParams = act::sim_params::SetSimParamsPayload;
using Record = std::optional<bool>;
// The test device's SetConfig, which carries nothing.
struct NoConfig {
  bool operator==(const NoConfig&) const = default;
};

namespace balance {
using Action =
    std::variant<SetConfig, SimParams, Record, act::balance::tare::ActionCommand, act::balance::tare::ActionCommand>;
}
namespace mass_flow {
using Action = std::variant<SetConfig, SimParams, Record>;
}
namespace optical_density {
// The simulation's set-configuration while the probe is simulated, the maker's
// (calibration) form otherwise; written as the bare command.
using SetConfig = std::variant<act::set_config::Form9, act::set_config::Form1>;
using Action = std::variant<SetConfig, SimParams, Record>;

// Reads an action JSON by its "action" code (0 SetConfig in the form of the
// probe's present configuration, 1 SetSimParams, 2 UpdateRecord); another code
// or a missing one is the invalid-action error quoting the JSON, a failure of
// the envelope reader is returned as it is.
orv_util::Result<Action, common::error::Error> read_action(
    const ::orv_devices::optical_density::OpticalDensityProbe& probe, const common::json::Json& v);
// "SetConfig(...)", "SetSimParams(...)", "UpdateRecord(...)": the variant name and
// the payload's JSON text in parentheses.
std::string debug(const Action& a);
}  // namespace optical_density
namespace ph {
using Action = std::variant<SetConfig, SimParams, Record, act::ph::set_calibration::ActionCommand>;
}
namespace pressure {
using Action = std::variant<SetConfig, SimParams, Record, act::pressure::transducer::tare::ActionCommand>;
}
namespace temperature {
using Action = std::variant<act::set_config::Form6, SimParams, Record>;
}
namespace test_device {
using Action = std::variant<NoConfig, Record, act::types::test_device::set_roc::ActionCommand>;
}
namespace pinch {
using Action = std::variant<SetConfig, Record, act::valve::pinch::set_position::ActionCommand>;
}
namespace solenoid {
using Action = std::variant<SetConfig, Record, act::valve::solenoid::set_position::ActionCommand>;
}

// {"<variant>": payload}; 32-bit floats widened.
template <class A>
common::json::Json to_json(const A& a) {
  common::json::WriteOptions o;
  o.widen_f32 = true;
  return common::json::to_value(a, o);
}

}  // namespace orv_devices::actions

template <>
inline constexpr bool common::json::is_unit<orv_devices::actions::NoConfig> = true;

#define ORV_DEVICES_ACTION_NAMES(K, ...)                                          \
  template <>                                                                     \
  struct common::json::Variant<orv_devices::actions::K::Action> {                 \
    static constexpr std::string_view name = "Action";                            \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }
ORV_DEVICES_ACTION_NAMES(balance, "SetConfig", "SetSimParams", "UpdateRecord", "Tare", "Zero");
ORV_DEVICES_ACTION_NAMES(mass_flow, "SetConfig", "SetSimParams", "UpdateRecord");
ORV_DEVICES_ACTION_NAMES(optical_density, "SetConfig", "SetSimParams", "UpdateRecord");
ORV_DEVICES_ACTION_NAMES(ph, "SetConfig", "SetSimParams", "UpdateRecord", "SetCalibration");
ORV_DEVICES_ACTION_NAMES(pressure, "SetConfig", "SetSimParams", "UpdateRecord", "Tare");
ORV_DEVICES_ACTION_NAMES(temperature, "SetConfig", "SetSimParams", "UpdateRecord");
ORV_DEVICES_ACTION_NAMES(test_device, "SetConfig", "UpdateRecord", "SetRoc");
ORV_DEVICES_ACTION_NAMES(pinch, "SetConfig", "UpdateRecord", "SetPosition");
ORV_DEVICES_ACTION_NAMES(solenoid, "SetConfig", "UpdateRecord", "SetPosition");
#undef ORV_DEVICES_ACTION_NAMES

template <>
struct common::json::Variant<orv_devices::actions::optical_density::SetConfig> {
  static constexpr std::string_view name = "SetConfig";
  static constexpr std::array<std::string_view, 2> names = {"Sim", "Orvane"};
  static constexpr Tagging tagging = untagged();
};
