/*
 * Implements a temperature probe whose channels each have a live reading, recording state, static
 * settings and a simulated signal, matched by index. JSON actions change recording, configuration
 * or simulation parameters, while an interface message matters only when it is a tick that
 * advances the simulated readings. The temperature limits are held twice, in the static settings
 * and in the signal that clamps readings, so construction and configuration write both. Live
 * values then feed the recordable stream and the unit-converted readings.
 */
#include "orv_devices/temperature/device.hpp"

#include <spdlog/spdlog.h>

#include <optional>

#include "../detail.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "orv_util/log.hpp"
#include "registration.hpp"

ORV_LOG_TARGET("orv_devices::registration");

namespace orv_devices::temperature {

using namespace orv_devices::detail;
namespace act = common::action;
using orv_types::device::DeviceResult;

namespace {
constexpr Labels kLabels{"Probe", "°C", "°C/s"};
}

TemperatureProbe TemperatureProbe::make(std::size_t size, common::interface::Interface interface,
                                        const TemperatureProbe* prior) {
  auto r = Record::with_channels(common::device::DeviceBase::from_type("temperature_probe"), size, Sim{});
  if (interface == common::interface::Interface::Sim) {
    // Copying stops at the shorter list: a two-channel prior rebuilt with four channels keeps two
    // sets of settings, and the other two stay as created.
    if (prior)
      for (std::size_t i = 0; i < r.stat.size() && i < prior->device.stat.size(); ++i)
        r.stat[i] = prior->device.stat[i];
    // Runs after the copy above, so a carried-over range also bounds the simulated signal.
    for (std::size_t i = 0; i < size; ++i) {
      r.live[i].celsius = 25.0f;
      r.emulated[i].signal.min = r.stat[i].min_temp;
      r.emulated[i].signal.max = r.stat[i].max_temp;
    }
  }
  return TemperatureProbe(std::move(r));
}

DeviceResult<ActionResponse> TemperatureProbe::handle_action(const Json& v, std::uint8_t) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  switch (*code) {
    case act::codes::UpdateRecord: {
      auto a = ORV_TRY(read<act::UpdateRecordCommand>(v));
      // A missing flag leaves recording as it was, and the action still succeeds.
      if (a.record) set_record(device.recorded, &Recordable::c, *a.record);
      return ActionResponse{std::nullopt, true};
    }
    case act::codes::SetConfig: {
      auto a = ORV_TRY(read<act::set_config::Form6>(v));
      const auto& base = a.command.base;
      // Validation covers the requested size when it is within kMaxChannels, and the current
      // channel count otherwise.
      const std::size_t count = base.size && *base.size <= Record::kMaxChannels ? static_cast<std::size_t>(*base.size)
                                                                                : device.live.size();
      // An icon past 2 or a range with its minimum above its maximum is refused
      // before anything changes.
      if (a.command.stat) {
        const auto& entries = a.command.stat->entries;
        for (std::size_t i = 0; i < entries.size() && i < count; ++i) {
          if (!entries[i]) continue;
          if (entries[i]->icon && *entries[i]->icon > 2)
            return orv_util::err(Error::custom("invalid icon: " + std::to_string(*entries[i]->icon)));
          // A channel index beyond the present settings is checked against default ones, which
          // supply whichever limit the entry leaves out.
          const Static cur = i < device.stat.size() ? device.stat[i] : Static{};
          // The merged range is what gets checked: with 0 to 100 stored, an entry giving only a
          // minimum of 120 compares 120 with 100 and is refused.
          const float lo = entries[i]->min_temp.value_or(cur.min_temp);
          const float hi = entries[i]->max_temp.value_or(cur.max_temp);
          if (lo > hi) return orv_util::err(invalid_config());
        }
      }
      // The base settings go first, and the loop below reads the live channel count afterwards, so
      // entries are applied to the channels that exist by then.
      device.handle_sim_set_config_action(base);
      if (a.command.stat) {
        const auto& entries = a.command.stat->entries;
        for (std::size_t i = 0; i < entries.size() && i < device.live.size(); ++i) {
          if (!entries[i]) continue;
          const auto& e = *entries[i];
          if (e.icon) device.stat[i].icon = static_cast<Icon>(*e.icon);
          // The stored limit and the signal's limit change together; if they drifted apart,
          // readings would be clamped to a range other than the configured one.
          if (e.min_temp) device.stat[i].min_temp = device.emulated[i].signal.min = *e.min_temp;
          if (e.max_temp) device.stat[i].max_temp = device.emulated[i].signal.max = *e.max_temp;
        }
      }
      return ActionResponse{std::nullopt, true};
    }
    case act::codes::SetSimParams: {
      auto a = ORV_TRY(read<act::sim_params::SetSimParamsPayload>(v));
      set_sim_params(orv_param::into_sim_params(a.command));
      return ActionResponse{};
    }
    default: return orv_util::err(invalid_action(v));
  }
}

DeviceResult<ActionResponse> TemperatureProbe::update(const common::interface::InterfaceMessage& m) {
  // A message that is not a tick changes nothing and still succeeds.
  if (auto now = tick_of(m)) step(device.live, device.emulated, &Live::celsius, *now);
  return ActionResponse{};
}

orv_types::recordable::types::RecordableStream TemperatureProbe::to_recordable_stream(std::int64_t now) {
  using E = orv_types::recordable::types::temperature::Entry;
  return orv_types::recordable::types::temperature::Stream{
      stream<E>(device.live, device.recorded, &Live::celsius, &Recordable::c, &E::c, now)};
}

void TemperatureProbe::update_recordable(bool record) { set_record(device.recorded, &Recordable::c, record); }

std::optional<Json> TemperatureProbe::get_sim_params() const {
  return detail::get_sim_params(device.live, device.emulated, &Live::celsius, kLabels);
}

std::optional<Json> TemperatureProbe::set_sim_params(std::vector<orv_param::SimParam> params) {
  detail::set_sim_params(device.live, device.emulated, &Live::celsius, params);
  return std::nullopt;
}

std::optional<double> TemperatureProbe::get_live(const orv_types::pid::accessor::Accessor& a, std::size_t i) const {
  if (a.quantity != orv_types::pid::accessor::Quantity::Temperature || i >= device.live.size() ||
      !device.live[i].celsius)
    return std::nullopt;
  const float c = *device.live[i].celsius;
  // Missing units count as 0, which is Celsius. A reading of 25 gives 77 for units 1 and 298.15
  // for units 2, and an unknown unit gives no reading instead of an unconverted one.
  switch (a.units.value_or(0)) {
    case 0: return static_cast<double>(c);
    case 1: return static_cast<double>(c * 9.0f / 5.0f + 32.0f);
    case 2: return static_cast<double>(c + 273.15f);
    default: return std::nullopt;
  }
}

}  // namespace orv_devices::temperature

namespace orv_devices::registration {

void register_temperature_probe() {
  orv_types::device::register_device_t_model<temperature::TemperatureProbe>("temperature_probe");
}

std::unique_ptr<Device> build_temperature_probe(const AddDeviceMessage& msg) {
  // A stored probe's calibration carries over when the message holds its record.
  std::optional<temperature::TemperatureProbe> prior;
  if (msg.json) {
    // A record that cannot be read is logged and prior stays empty, so the probe is still built,
    // with fresh settings.
    auto r = temperature::TemperatureProbe::read_record(*msg.json);
    if (r)
      prior.emplace(std::move(r).value());
    else
      orv_util::log::caused(*ORV_LOG, spdlog::level::err, "{}", r.error().text());
  }
  // make copies the settings it needs, so the pointer to the local prior is used only during this
  // call.
  return std::make_unique<temperature::TemperatureProbe>(
      temperature::TemperatureProbe::make(msg.mapping.size, msg.interface, prior ? &*prior : nullptr));
}

}  // namespace orv_devices::registration
