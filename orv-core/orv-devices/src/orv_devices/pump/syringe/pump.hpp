#pragma once
// The syringe pump model (kind 1, "syringe_pump"): simulated or a TriContinent
// pump with a rotary valve.

#include "orv_devices/model.hpp"
#include "orv_devices/pump/syringe/action.hpp"
#include "orv_devices/pump/syringe/records.hpp"

namespace orv_devices::pump::syringe {

using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config, Cached>;
using orv_types::device::ActionResponse;
using orv_types::device::DeviceResult;
using StartList = common::action::pump::start::ActionCommand;
using StopList = common::action::pump::stop::ActionCommand;
using SpeedList = common::action::pump::change_speed::ActionCommand;
using ValveList = common::action::valve::rotary::set_position::ActionCommand;
using StatList = orv_protocol::command::pump::syringe::stat::Commands;

class Pump final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  // Sim for interface Sim or sub-type 1, TriContinent otherwise.
  static Pump make(std::size_t channels, common::interface::Interface interface, std::uint16_t sub_type);

  std::string debug() const override { return "Pump { inner: .. }"; }
  ORV_DEVICES_MODEL_SLOTS;
  void estop() override;
  std::optional<orv_types::recipe::RecipeStatusPayloadMessage> get_eresume_actions() const override;
  std::vector<common::json::Json> do_eresume_actions(const std::optional<std::vector<std::uint8_t>>& choice) override;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::SyringePump; }
  std::string_view tag_name() const override { return "syringe_pump"; }
  bool is_sim() const { return std::holds_alternative<Sim>(device.config); }

  // Per-channel lists; an entry at the channel count fails with "Invalid
  // Index". `whole` (an action): every entry is checked and converted before
  // any channel changes; otherwise (an echo) earlier channels stay applied.
  orv_util::Status<common::error::Error> update_from_start_action_command(const StartList& list, bool whole);
  orv_util::Status<common::error::Error> update_from_stop_action_command(const StopList& list, bool whole);
  orv_util::Status<common::error::Error> update_from_change_speed_action_command(const SpeedList& list, bool whole);
  orv_util::Status<common::error::Error> update_from_set_rotary_valve_position_action_command(const ValveList& list,
                                                                                              bool whole);
  orv_util::Status<common::error::Error> update_from_stat_commands(const StatList& list);
  // `ul` as a fraction of the channel's syringe volume.
  DeviceResult<float> ul_to_position_delta(float ul, std::size_t channel) const;

 private:
  DeviceResult<ActionResponse> sim_action(action::Action& a);
  DeviceResult<ActionResponse> tricontinent_action(action::Action& a);
  DeviceResult<ActionResponse> tricontinent_update(const common::interface::InterfaceMessage& m);
  orv_util::Status<common::error::Error> sim_tick(sim::Instant now);
};

}  // namespace orv_devices::pump::syringe
