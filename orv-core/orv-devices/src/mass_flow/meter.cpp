/*
 * Models a flow meter whose readings are produced by simulation alone, so no action yields a frame
 * for a link. Actions change recording switches, configuration or signal parameters in place, and
 * update advances the readings on clock ticks. Recording, parameter listing and get_live all read
 * the same optional mL/min value per channel.
 */
#include "orv_devices/mass_flow/meter.hpp"

#include "../detail.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "registration.hpp"

namespace orv_devices::mass_flow::meter {

using namespace orv_devices::detail;
namespace act = common::action;
using orv_types::device::DeviceResult;

namespace {
// Channel 0 is listed as "Mass flow 0 value (mL/min)", "Mass flow 0 ROC (mL/min/s)" and "Mass flow
// 0 noise (mL/min)".
constexpr Labels kLabels{"Mass flow", "mL/min", "mL/min/s"};
}

MassFlowMeter MassFlowMeter::make(std::size_t size, common::interface::Interface interface) {
  auto r = Record::with_channels(common::device::DeviceBase::from_type("mass_flow_meter"), size, Sim{});
  // step skips channels without a reading, so this starting 0 is what lets a channel drift from
  // the first tick. The interface itself is not stored in the record.
  if (interface == common::interface::Interface::Sim)
    for (auto& l : r.live) l.ml_min = 0.0f;
  return MassFlowMeter(std::move(r));
}

DeviceResult<ActionResponse> MassFlowMeter::handle_action(const Json& v, std::uint8_t) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  switch (*code) {
    case act::codes::UpdateRecord: {
      auto a = ORV_TRY(read<act::UpdateRecordCommand>(v));
      // A missing `record` leaves the switches as they are, and the answer is the same either way.
      if (a.record) set_record(device.recorded, &Recordable::v, *a.record);
      return ActionResponse{std::nullopt, true};
    }
    case act::codes::SetConfig: {
      auto a = ORV_TRY(read<act::set_config::Form2>(v));
      device.handle_sim_set_config_action(a.command.base);
      return ActionResponse{std::nullopt, true};
    }
    case act::codes::SetSimParams: {
      auto a = ORV_TRY(read<act::sim_params::SetSimParamsPayload>(v));
      // This calls the member, which hides the helper of the same name; its return value is always
      // empty and can be dropped.
      set_sim_params(orv_param::into_sim_params(a.command));
      return ActionResponse{};
    }
    default: return orv_util::err(invalid_action(v));
  }
}

DeviceResult<ActionResponse> MassFlowMeter::update(const common::interface::InterfaceMessage& m) {
  // Messages other than ticks change nothing and still succeed.
  if (auto now = tick_of(m)) step(device.live, device.emulated, &Live::ml_min, *now);
  return ActionResponse{};
}

orv_types::recordable::types::RecordableStream MassFlowMeter::to_recordable_stream(std::int64_t now) {
  using E = orv_types::recordable::types::mass_flow::meter::Entry;
  // Each present reading is offered to its channel's recording state, which decides whether a
  // sample results; `entries` stays empty when none does.
  return orv_types::recordable::types::mass_flow::meter::Stream{
      stream<E>(device.live, device.recorded, &Live::ml_min, &Recordable::v, &E::v, now)};
}

void MassFlowMeter::update_recordable(bool record) { set_record(device.recorded, &Recordable::v, record); }

std::optional<Json> MassFlowMeter::get_sim_params() const {
  // The detail:: prefix is required because the member's own name hides the helper.
  return detail::get_sim_params(device.live, device.emulated, &Live::ml_min, kLabels);
}

std::optional<Json> MassFlowMeter::set_sim_params(std::vector<orv_param::SimParam> params) {
  detail::set_sim_params(device.live, device.emulated, &Live::ml_min, params);
  return std::nullopt;
}

// Gives nothing for a quantity other than Flow, a channel past the end, a channel without a
// reading or an unknown unit. Without a unit, code 0 applies.
std::optional<double> MassFlowMeter::get_live(const orv_types::pid::accessor::Accessor& a, std::size_t i) const {
  if (a.quantity != orv_types::pid::accessor::Quantity::Flow || i >= device.live.size() || !device.live[i].ml_min)
    return std::nullopt;
  const float v = *device.live[i].ml_min;
  // For a reading of 120 mL/min, codes 0 to 3 give 120, 7200, 0.12 and 7.2. The arithmetic is done
  // in float and widened afterwards.
  switch (a.units.value_or(0)) {
    case 0: return static_cast<double>(v);
    case 1: return static_cast<double>(v * 60.0f);
    case 2: return static_cast<double>(v / 1000.0f);
    case 3: return static_cast<double>(v * 60.0f / 1000.0f);
    default: return std::nullopt;
  }
}

}  // namespace orv_devices::mass_flow::meter

namespace orv_devices::registration {

void register_mass_flow_meter() {
  orv_types::device::register_device_t_model<mass_flow::meter::MassFlowMeter>("mass_flow_meter");
}

std::unique_ptr<Device> build_mass_flow_meter(const AddDeviceMessage& msg) {
  const std::size_t n = msg.mapping.size;
  const auto i = msg.interface;
  return std::make_unique<mass_flow::meter::MassFlowMeter>(mass_flow::meter::MassFlowMeter::make(n, i));
}

}  // namespace orv_devices::registration
