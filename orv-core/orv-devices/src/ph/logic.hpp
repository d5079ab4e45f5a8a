/*
 * Answers actions, takes in device messages and reports readings for a pH probe, branching on
 * whether the config is Sim. build must run first, since it sizes the per-channel lists the others
 * index and picks that config. A simulated probe applies actions to the record at once and moves
 * its readings on ticks. A hardware probe turns configuration and calibration into frames and
 * takes its name and readings from the messages update decodes.
 */
#pragma once
// pH probe behaviour over its generic device record D (base, live, stat,
// recorded, emulated, config).

#include "../detail.hpp"
#include "common/action/command.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "orv_devices/ph/records.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "orv_types/pid/accessor.hpp"
#include "orv_types/recordable/types.hpp"

namespace orv_devices::ph::logic {

using namespace orv_devices::detail;
namespace act = common::action;
namespace proto = orv_protocol::command;

inline constexpr Labels kLabels{"pH Probe", "pH", "pH/s"};

// The config starts as Sim and changes only for a non-Sim interface with flag false. With a
// non-Sim interface and flag true, the probe stays simulated, keeps the interface its base came
// with, and its readings stay as Live{} leaves them rather than at 7.
template <class D>
void build(D& d, std::size_t size, common::interface::Interface interface, bool flag) {
  d.live.assign(size, Live{});
  d.stat.assign(size, Static{});
  d.recorded.assign(size, Recordable{});
  d.emulated.assign(size, Emulated{});
  d.config = Sim{};
  if (interface == common::interface::Interface::Sim) {
    d.base.interface = interface;
    for (auto& l : d.live) l.ph = 7.0f;
  } else if (!flag) {
    d.base.interface = interface;
    d.config = types::orvane::config::new_orvane(size);
  }
}

template <class D>
Result<ActionResponse> handle_action(D& d, const Json& v) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  const bool sim = is_sim(d.config);
  switch (*code) {
    case act::codes::UpdateRecord: {
      auto a = ORV_TRY(read<act::UpdateRecordCommand>(v));
      // A missing record value leaves the switches as they are and still succeeds.
      if (a.record) set_record(d.recorded, &Recordable::v, *a.record);
      return ActionResponse{std::nullopt, true};
    }
    case act::codes::SetConfig: {
      auto a = ORV_TRY(read<act::set_config::Form2>(v));
      if (sim) {
        d.handle_sim_set_config_action(a.command.base);
        return ActionResponse{std::nullopt, true};
      }
      const auto payload = act::set_config::to_common_set_config(a.command);
      // The name in the record is not touched here; it changes when the device's own set_config
      // message reaches update.
      auto m = ORV_TRY(frame(d.base, a.device_id, proto::types::common::set_config::kCommandId, payload));
      return ActionResponse::from(std::move(m));
    }
    case act::codes::SetSimParams: {
      auto a = ORV_TRY(read<act::sim_params::SetSimParamsPayload>(v));
      if (!sim) return orv_util::err(invalid_action(v));
      set_sim_params(d.live, d.emulated, &Live::ph, orv_param::into_sim_params(a.command));
      return ActionResponse{};
    }
    case act::codes::SetCalibration: {
      auto a = ORV_TRY(read<act::ph::set_calibration::ActionCommand>(v));
      if (sim) return ActionResponse{};
      proto::ph::set_calibration::Commands list{a.command.commands};
      // Entries past the last channel are dropped rather than refused: with 2 channels and 3
      // entries, the first 2 are sent.
      if (list.entries.size() > d.live.size()) list.entries.resize(d.live.size());
      auto m = ORV_TRY(frame(d.base, a.device_id, proto::ph::set_calibration::kCommandId, list));
      return ActionResponse::from(std::move(m));
    }
    default: return orv_util::err(invalid_action(v));
  }
}

template <class D>
Result<Reply> update(D& d, const common::interface::InterfaceMessage& m) {
  if (is_sim(d.config)) {
    if (auto now = tick_of(m)) step(d.live, d.emulated, &Live::ph, *now);
    return Reply{};
  }
  auto cmd = ORV_TRY(parse(m));
  const std::uint16_t id = cmd.markers.command;
  if (id == proto::types::common::set_config::kCommandId) {
    auto c = ORV_TRY(decode<proto::types::common::set_config::Commands>(cmd));
    if (c.name) d.base.name = c.name->str();
    return Reply{ActionResponse{std::nullopt, true}, id};
  }
  if (id == orv_protocol::protocol::v1::command_id::kStatus) {
    auto s = ORV_TRY(decode<proto::ph::status::Commands>(cmd));
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
      // Fails at the first entry without a channel, after the earlier ones were stored: 3 entries
      // on 2 channels update both and then return the error.
      if (i >= d.live.size()) return orv_util::err(invalid_index(d.live.size()));
      d.live[i].ph = s.entries[i].ph;
    }
  }
  // Commands not handled above also end here, as an empty response carrying their id.
  return Reply{ActionResponse{}, id};
}

template <class D>
orv_types::recordable::types::RecordableStream to_recordable_stream(D& d, std::int64_t now) {
  using S = orv_types::recordable::types::ph::Stream;
  using E = orv_types::recordable::types::ph::Entry;
  return S{stream<E>(d.live, d.recorded, &Live::ph, &Recordable::v, &E::v, now)};
}

template <class D>
std::optional<Json> get_sim_params(const D& d) {
  if (!is_sim(d.config)) return std::nullopt;
  return detail::get_sim_params(d.live, d.emulated, &Live::ph, kLabels);
}

template <class D>
std::optional<double> get_live(const D& d, const orv_types::pid::accessor::Accessor& a, std::size_t i) {
  // The index must be checked before the channel's reading is looked at, so the order of these
  // tests matters.
  if (a.quantity != orv_types::pid::accessor::Quantity::Ph || i >= d.live.size() || !d.live[i].ph) return std::nullopt;
  return static_cast<double>(*d.live[i].ph);
}

}  // namespace orv_devices::ph::logic
