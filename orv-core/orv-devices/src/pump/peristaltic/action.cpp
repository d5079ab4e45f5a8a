/*
 * Turns action JSON into the typed Action variant the pump handlers branch on. The two-argument
 * try_from knows the pump's config: it picks the payload form for set_config and set_calibration
 * from it and passes the rest to the one-argument overload, where those two codes are refused. The
 * handlers later use get_if to check that the form fits their pump.
 */
#include "orv_devices/pump/peristaltic/action.hpp"

#include "../../detail.hpp"

namespace orv_devices::pump::peristaltic::action {

using namespace orv_devices::detail;
namespace codes = common::action::codes;
namespace mfc = common::action::types::pump::peristaltic::masterflex::set_calibration;
namespace cf = common::action::types::pump::peristaltic::orvane::calc_frequency;

// V is separate from T because the payload is wrapped into a variant: Action itself, or SetConfig
// or SetCalibration, which are then wrapped in Action.
template <class T, class V>
static Result<V> as(const Json& v) {
  auto a = ORV_TRY(read<T>(v));
  return V(std::move(a));
}

Result<Action> try_from(const Json& v) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  switch (*code) {
    case codes::UpdateRecord: return as<common::action::UpdateRecordCommand, Action>(v);
    case codes::Start: return as<common::action::pump::start::ActionCommand, Action>(v);
    case codes::Stop: return as<common::action::pump::stop::ActionCommand, Action>(v);
    case codes::ChangeSpeed: return as<common::action::pump::change_speed::ActionCommand, Action>(v);
    default: return orv_util::err(invalid_action(v));
  }
}

Result<Action> try_from(const Config& config, const Json& v) {
  const auto code = action_code(v);
  // Without a code there is no form to choose; the overload builds the error.
  if (!code) return try_from(v);
  const std::size_t form = config.index();  // 0 Sim, 1 MasterFlex, 2 Orvane
  if (*code == codes::SetConfig) {
    SetConfig s;
    if (form == 0)
      s = ORV_TRY((as<sc::Form8, SetConfig>(v)));
    else if (form == 1)
      s = ORV_TRY((as<sc::Form3, SetConfig>(v)));
    else
      s = ORV_TRY((as<sc::Form4, SetConfig>(v)));
    return Action(std::move(s));
  }
  if (*code == codes::SetCalibration) {
    // A simulated pump has no calibration form, so the action ends here and does not reach
    // sim_action.
    if (form == 0) return orv_util::err(invalid_action(v));
    SetCalibration s;
    if (form == 1)
      s = ORV_TRY((as<mfc::ActionCommand, SetCalibration>(v)));
    else
      s = ORV_TRY((as<cf::ActionCommand, SetCalibration>(v)));
    return Action(std::move(s));
  }
  return try_from(v);
}

common::json::Result<Json> to_json(const Action& a) {
  common::json::WriteOptions o;
  o.widen_f32 = true;
  return common::json::to_value(a, o);
}

}  // namespace orv_devices::pump::peristaltic::action
