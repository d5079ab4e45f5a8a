#pragma once
// The peristaltic pump model (kind 0, "peristaltic_pump"): simulated, the
// maker's stepper-motor pump or a MasterFlex pump behind the analog interface.

#include "orv_devices/model.hpp"
#include "orv_devices/pump/peristaltic/action.hpp"
#include "orv_devices/pump/peristaltic/records.hpp"

namespace orv_devices::pump::peristaltic {

using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config, Cached>;
using orv_types::device::ActionResponse;
using orv_types::device::DeviceResult;
using StartList = common::action::pump::start::ActionCommand;
using StopList = common::action::pump::stop::ActionCommand;
using SpeedList = common::action::pump::change_speed::ActionCommand;
using StatList = orv_protocol::command::pump::peristaltic::stat::Commands;

class Pump final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  // Sim for interface Sim or a sub-type other than 0 (stepper) and 1 (MasterFlex).
  static Pump make(std::size_t channels, common::interface::Interface interface, std::uint16_t sub_type);

  std::string debug() const override { return "Pump { inner: .. }"; }
  ORV_DEVICES_MODEL_SLOTS;
  void estop() override;
  std::optional<orv_types::recipe::RecipeStatusPayloadMessage> get_eresume_actions() const override;
  std::vector<common::json::Json> do_eresume_actions(const std::optional<std::vector<std::uint8_t>>& choice) override;
  std::optional<double> get_live(const orv_types::pid::accessor::Accessor& a, std::size_t channel) const override;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::PeristalticPump; }
  std::string_view tag_name() const override { return "peristaltic_pump"; }
  bool is_sim() const { return std::holds_alternative<Sim>(device.config); }

  // Per-channel lists of actions or of the device's echoes; an entry at the
  // channel count fails with "Invalid Index". `whole` (an action): every entry
  // is checked and converted before any channel changes; otherwise (an echo)
  // earlier channels stay applied.
  orv_util::Status<common::error::Error> update_from_start_action_command(const StartList& list, bool whole);
  orv_util::Status<common::error::Error> update_from_stop_action_command(const StopList& list, bool whole);
  orv_util::Status<common::error::Error> update_from_change_speed_action_command(const SpeedList& list, bool whole);
  orv_util::Status<common::error::Error> update_from_stat_commands(const StatList& list);

  DeviceResult<float> rate_value_to_ml_min(float value, std::uint8_t rate_units, std::size_t channel) const;
  // The rate an action asks of a channel, in mL/min: rate_value_to_ml_min,
  // refused above the channel's `max_ml_min` (when above 0) or else above
  // kMaxMlMin.
  DeviceResult<float> asked_rate_to_ml_min(float value, std::uint8_t rate_units, std::size_t channel) const;
  // The highest rate of a channel without a `max_ml_min` of its own.
  static constexpr float kMaxMlMin = 1.0e6f;
  DeviceResult<float> finite_value_to_ml_to_do(std::optional<float> value, std::optional<std::uint8_t> units,
                                               float rate_ml_min, std::size_t channel) const;

 private:
  DeviceResult<ActionResponse> sim_action(action::Action& a);
  DeviceResult<ActionResponse> stepper_action(action::Action& a);
  DeviceResult<ActionResponse> stepper_update(const common::interface::InterfaceMessage& m);
  void sim_tick(sim::Instant now);
};

namespace types::masterflex::mixed_signal::v1 {
// Frames of an action for a MasterFlex pump (SetConfig 1, Start 256, Stop 257,
// ChangeSpeed 258, SetCalibration 260).
DeviceResult<ActionResponse> handle_action(Pump& pump, action::Action a);
// Reads a reply frame (set_config 1, status 6, start 256, stop 257).
DeviceResult<ActionResponse> update(Pump& pump, const common::interface::InterfaceMessage& m);
}  // namespace types::masterflex::mixed_signal::v1

}  // namespace orv_devices::pump::peristaltic
