/*
 * Drives a MasterFlex pump in its mixed signal form: handle_action turns typed actions into
 * frames, and update applies what the device sends back. Both work on the Pump's record. Of the
 * actions, only Start changes a channel before the device answers, storing mode and target. Rates,
 * volumes and status come from status messages, and name, tubing data and scaling from set_config
 * messages. Frames are returned to the caller, not sent here.
 */
#include <cmath>
#include <limits>

#include "../common.hpp"
#include "orv_devices/pump/peristaltic/pump.hpp"

namespace orv_devices::pump::peristaltic::types::masterflex {

using namespace orv_devices::pump::detail;
namespace proto = orv_protocol::command;
namespace mf = orv_protocol::command::types::pump::peristaltic::masterflex;

namespace config {

// Overwrites only the fields the command carries, so a partial scaling message leaves the rest of
// the channel's calibration as it was.
void MixedSignalConfig::update_from_command(const mf::scaling::Command& c) {
  if (c.masterflex_sn) masterflex_sn = *c.masterflex_sn;
  const auto set = [](float& dst, const std::optional<float>& v) {
    if (v) dst = *v;
  };
  set(tx_adc_write_value_low, c.tx_adc_write_value_low);
  set(tx_adc_ml_min_value_low, c.tx_adc_ml_min_value_low);
  set(tx_adc_write_value_high, c.tx_adc_write_value_high);
  set(tx_adc_ml_min_value_high, c.tx_adc_ml_min_value_high);
  set(rx_adc_read_value_low, c.rx_adc_read_value_low);
  set(rx_adc_ml_min_value_low, c.rx_adc_ml_min_value_low);
  set(rx_adc_read_value_high, c.rx_adc_read_value_high);
  set(rx_adc_ml_min_value_high, c.rx_adc_ml_min_value_high);
}

Config new_mixed_signal(common::interface::OrvaneProtocol protocol, std::size_t count) {
  return ConfigT<std::vector<MixedSignalConfig>>{protocol, std::vector<MixedSignalConfig>(count)};
}

void update_from_mixed_signal_commands(Config& config, const mf::scaling::Commands& list) {
  // Another alternative of the config is left alone without an error, and entries past the last
  // channel are skipped.
  auto* ms = std::get_if<0>(&config);
  if (!ms) return;
  for (std::size_t i = 0; i < list.entries.size() && i < ms->data.size(); ++i)
    if (list.entries[i]) ms->data[i].update_from_command(*list.entries[i]);
}

}  // namespace config

namespace mixed_signal::v1 {

DeviceResult<ActionResponse> handle_action(Pump& pump, action::Action a) {
  auto& d = pump.device;
  if (auto* s = std::get_if<action::SetConfig>(&a)) {
    const auto* m = std::get_if<action::Envelope<action::sc::Form3>>(s);
    if (!m)
      return orv_util::err(invalid_action("Invalid MasterFlex set_config command " + common::json::to_string(*s)));
    mf::set_config::Commands c;
    if (m->command.base.name) c.name = orv_protocol::Text<32>::from(*m->command.base.name);
    c.stat = m->command.stat;
    c.scaling = m->command.config;
    return ActionResponse::from(ORV_TRY(frame(d.base, m->device_id, mf::set_config::kCommandId, c)));
  }
  if (const auto* s = std::get_if<action::Start>(&a)) {
    const proto::pump::start::Commands list{s->command.commands};
    // Framed before the channels change, so a framing failure leaves them as they were. If the
    // conversion then fails, its error is returned and the frame is dropped.
    auto f = ORV_TRY(frame(d.base, s->device_id, proto::pump::start::kCommandId, list));
    (void)ORV_TRY(pump.update_from_start_action_command(s->command, true));
    return ActionResponse::from(std::move(f));
  }
  if (const auto* s = std::get_if<action::Stop>(&a)) {
    const proto::pump::stop::Commands list{s->command.commands};
    auto f = ORV_TRY(frame(d.base, s->device_id, proto::pump::stop::kCommandId, list));
    // Only the frame is marked; the channel's stored status stays until a status message reports
    // the stop.
    f.mark_stop();
    return ActionResponse::from(std::move(f));
  }
  // The conversion is only a check against the channel's limit; the frame carries the rate and
  // units as they were asked.
  if (const auto* s = std::get_if<action::ChangeSpeed>(&a)) {
    (void)ORV_TRY(check_speeds(d.size(), s->command, [&](std::size_t i, const proto::pump::change_speed::Command& c) {
      return pump.asked_rate_to_ml_min(c.rate, c.rate_units, i);
    }));
    const proto::pump::change_speed::Commands list{s->command.commands};
    return ActionResponse::from(ORV_TRY(frame(d.base, s->device_id, proto::pump::change_speed::kCommandId, list)));
  }
  if (auto* cal = std::get_if<action::SetCalibration>(&a)) {
    const auto* m = std::get_if<1>(cal);
    if (!m)
      return orv_util::err(
          invalid_action("Invalid MasterFlex set_calibration command " + common::json::to_string(*cal)));
    const mf::set_calibration::Commands list{m->command.commands};
    return ActionResponse::from(ORV_TRY(frame(d.base, m->device_id, mf::set_calibration::kCommandId, list)));
  }
  // UpdateRecord is answered in Pump::handle_action before this call, so no other kind is expected
  // here. The refusal quotes the action, or null if it can't be written.
  auto text = action::to_json(a);
  return orv_util::err(invalid_action(text ? *text : Json(nullptr)));
}

DeviceResult<ActionResponse> update(Pump& pump, const common::interface::InterfaceMessage& m) {
  auto& d = pump.device;
  auto cmd = ORV_TRY(parse(m));
  switch (cmd.markers.command) {
    case mf::set_config::kCommandId: {
      auto c = ORV_TRY(decode<mf::set_config::Commands>(cmd));
      if (c.name) d.base.name = c.name->str();
      (void)ORV_TRY(pump.update_from_stat_commands(c.stat));
      // Name and tubing data are already stored at this point, so an error here does not undo
      // them.
      auto* cfg = std::get_if<config::Config>(&d.config);
      if (!cfg) return orv_util::err(invalid_config());
      config::update_from_mixed_signal_commands(*cfg, c.scaling);
      return ActionResponse{std::nullopt, true};
    }
    case orv_protocol::protocol::v1::command_id::kStatus: {
      auto s = ORV_TRY(decode<proto::pump::status::Commands>(cmd));
      for (std::size_t i = 0; i < s.entries.size(); ++i) {
        // Channels before the excess entry keep their new values when this fails.
        if (i >= d.size()) return orv_util::err(invalid_index(d.size()));
        d.live[i].ml_done = s.entries[i].ml_done;
        d.live[i].ml_min = s.entries[i].ml_min;
        d.live[i].status = s.entries[i].status;
      }
      return ActionResponse{};
    }
    case proto::pump::start::kCommandId: {
      // false marks this as a device echo: rates are converted without the limit check, and
      // entries before a failing one stay set.
      auto list = ORV_TRY(decode<proto::pump::start::Commands>(cmd));
      (void)ORV_TRY(pump.update_from_start_action_command(StartList::from(std::move(list)), false));
      return ActionResponse{};
    }
    case proto::pump::stop::kCommandId: {
      // The list is checked for length only; rate and status follow with a status message.
      auto list = ORV_TRY(decode<proto::pump::stop::Commands>(cmd));
      (void)ORV_TRY(fits(d.size(), list.entries));
      return ActionResponse{};
    }
    default: return ActionResponse{};
  }
}

}  // namespace mixed_signal::v1

}  // namespace orv_devices::pump::peristaltic::types::masterflex
