/*
 * Runs a multi-channel syringe pump that is either simulated or a TriContinent device, depending
 * on which alternative device.config holds. handle_action decodes a JSON action and passes it to
 * one of two drivers: the simulated one edits the record at once, while the other builds a frame
 * and, except for a start, leaves the live state to the messages that update receives. Both paths
 * share the update_from_... methods. Live rates are kept in µL/min and the plunger position as a
 * fraction of the stroke, which falls towards 0 while infusing and rises towards 1 while
 * withdrawing.
 */
#include "orv_devices/pump/syringe/pump.hpp"

#include <algorithm>
#include <cmath>

#include "../common.hpp"
#include "registration.hpp"

namespace orv_devices::pump::syringe {

using namespace orv_devices::pump::detail;
namespace proto = orv_protocol::command;
namespace tri = orv_protocol::command::types::pump::syringe::tricontinent;
namespace pp = orv_protocol::device::pump;
using SError = pp::syringe::Error;
using common::interface::Interface;
namespace codes = common::action::codes;

namespace {
Error serr(SError e) { return pump_error(pp::Error(e)); }
float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
}  // namespace

// Distance still to travel as a fraction of the stroke, without direction: position 0.5 with
// target 0.25 gives 0.25, and so does the reverse.
float Live::position_delta() const { return std::fabs(position_target - position); }

namespace types::tricontinent::config {
Config new_tricontinent(common::interface::OrvaneProtocol protocol, std::size_t count) {
  return ConfigT<std::vector<TriContinentConfig>>{protocol, std::vector<TriContinentConfig>(count)};
}
// Number of plunger steps that make up one whole stroke, the divisor that turns reported steps
// into a position. Plunger modes 1 and 2 count eight times finer, so series 0 has 6000 steps in
// mode 0 and 48000 in mode 1. A series without its own branch uses 3000.
std::uint32_t full_stroke(std::uint8_t series, std::uint8_t plunger_mode) {
  const bool fine = plunger_mode == 1 || plunger_mode == 2;
  std::uint32_t normal = 3000;
  if (series == 0)
    normal = 6000;
  else if (series == 1)
    normal = 48000;
  else if (series == 3)
    normal = 24000;
  return fine ? normal * 8 : normal;
}
}  // namespace types::tricontinent::config

// ---- actions: reading and writing ---------------------------------------------

namespace action {

// Reads the JSON as the concrete command T, then wraps it in V, the variant the caller needs; a
// read error is passed on unchanged.
template <class T, class V>
static Result<V> as(const Json& v) {
  auto a = ORV_TRY(read<T>(v));
  return V(std::move(a));
}

// The configuration decides which form of a command is read, so the same JSON can decode
// differently on a simulated and on a TriContinent pump. A missing or unlisted code is reported as
// an invalid action.
Result<Action> try_from(const Config& config, const Json& v) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  const bool sim = std::holds_alternative<Sim>(config);
  switch (*code) {
    case codes::SetConfig:
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's argument in two.
      if (sim) return Action(ORV_TRY((as<sc::Form7, SetConfig>(v))));
      return Action(ORV_TRY((as<sc::Form5, SetConfig>(v))));
    case codes::UpdateRecord: return as<common::action::UpdateRecordCommand, Action>(v);
    case codes::Start: return as<common::action::pump::start::ActionCommand, Action>(v);
    case codes::Stop: return as<common::action::pump::stop::ActionCommand, Action>(v);
    case codes::ChangeSpeed: return as<common::action::pump::change_speed::ActionCommand, Action>(v);
    case codes::SetRotaryValvePosition:
      return as<common::action::valve::rotary::set_position::ActionCommand, Action>(v);
    case codes::Initialize:
      // The simulated forms of initialize and set-plunger carry no data, so the payload is not
      // read and cannot fail to parse.
      if (sim) return Action(Initialize(SimForm{}));
      return Action(ORV_TRY((as<tc::initialize::ActionCommand, Initialize>(v))));
    case codes::SetPlunger:
      if (sim) return Action(SetPlunger(SimForm{}));
      return Action(ORV_TRY((as<tc::set_plunger::ActionCommand, SetPlunger>(v))));
    default: return orv_util::err(invalid_action(v));
  }
}

common::json::Result<Json> to_json(const Action& a) {
  common::json::WriteOptions o;
  o.widen_f32 = true;
  return common::json::to_value(a, o);
}

}  // namespace action

// Starts out as a simulated pump and swaps in the TriContinent configuration, one entry per
// channel, only when a real interface is asked for and sub_type is not 1. With sub_type 1 the pump
// stays simulated and the requested interface is not stored.
Pump Pump::make(std::size_t channels, Interface interface, std::uint16_t sub_type) {
  auto r = Record::with_channels(common::device::DeviceBase::from_type("syringe_pump"), channels, Sim{});
  if (interface != Interface::Sim && sub_type != 1) {
    r.base.interface = interface;
    r.config = types::tricontinent::config::new_tricontinent(common::interface::OrvaneProtocol::V1, channels);
  }
  return Pump(std::move(r));
}

// ---- channel updates -------------------------------------------------------------

namespace {
// Rate in µL/min by rate unit: µL/min, µL/h, mL/min, mL/h; a rate that
// leaves the f32 range in µL/min is refused.
orv_util::Result<float, Error> ul_min_of(float value, pp::syringe::RateUnits u) {
  switch (u) {
    case pp::syringe::RateUnits::UlMin: return value;
    // Dividing by 60 only makes the rate smaller, so unlike the two mL units this needs no range
    // check.
    case pp::syringe::RateUnits::UlHr: return value / 60.0f;
    case pp::syringe::RateUnits::MlMin: return finite_converted(value * 1000.0f, value);
    // For example, 3 mL/h becomes 3 * 1000 / 60 = 50 µL/min.
    case pp::syringe::RateUnits::MlHr: return finite_converted(value * 1000.0f / 60.0f, value);
  }
  return value;
}
// A change-speed entry's rate in µL/min; rate units above 3 fail.
orv_util::Result<float, Error> ul_min_rate(const proto::pump::change_speed::Command& c) {
  // Must come before the cast below, so that only 0 to 3 is ever turned into a RateUnits value.
  if (c.rate_units > 3) return orv_util::err(serr(SError::invalid_rate_units(c.rate_units)));
  return ul_min_of(c.rate, static_cast<pp::syringe::RateUnits>(c.rate_units));
}
}  // namespace

// Converts a volume into a fraction of the channel's stroke: 250 µL in a 1000 µL syringe is 0.25.
// The index is checked first because it is used directly on device.stat.
DeviceResult<float> Pump::ul_to_position_delta(float ul, std::size_t channel) const {
  if (channel >= device.size()) return orv_util::err(invalid_index(channel));
  return ul / device.stat[channel].syringe_volume_ul;
}

// Applies a start list to the live state. The convert lambda turns one entry into a rate in µL/min
// and, for a finite run, a target position; start_channels takes it together with the fields that
// hold these values. whole is true for a user's action and false for a list echoed by the device.
orv_util::Status<Error> Pump::update_from_start_action_command(const StartList& list, bool whole) {
  const auto convert = [&](std::size_t i, const StartCommand& c) -> DeviceResult<StartValues<float>> {
    auto p = pp::syringe::StartParams::try_from(c);
    if (!p) return orv_util::err(serr(p.error()));
    StartValues<float> v;
    v.mode = static_cast<std::uint8_t>(p->mode);
    v.status = static_cast<std::uint8_t>(p->status);
    v.rate = ORV_TRY(ul_min_of(p->rate, p->rate_units));
    if (p->mode == pp::Mode::Finite) {
      // A finite run needs both an amount and its unit; in other modes these are not looked at and
      // the target keeps its default.
      if (!p->finite_value || !p->finite_units) return orv_util::err(serr(SError::invalid_finite_params()));
      const float ul = *p->finite_units == pp::syringe::FiniteUnits::Ml
                           ? ORV_TRY(finite_converted(*p->finite_value * 1000.0f, *p->finite_value))
                           : *p->finite_value;
      // The amount becomes a fraction of the stroke by way of µL, so the stored syringe volume
      // must be right before a start. 0.5 mL in a 1000 µL syringe is 500 µL, or 0.5.
      const float f = ORV_TRY(finite_converted(ul / device.stat[i].syringe_volume_ul, *p->finite_value));
      const float position = device.live[i].position;
      // The target is relative to the present position and held within the stroke. From 0.5,
      // infusing 0.2 aims at 0.3, while infusing 0.7 aims at 0 and so delivers only what is left.
      if (p->status == pp::syringe::Status::Infusing)
        v.target = std::max(position - f, 0.0f);
      else if (p->status == pp::syringe::Status::Withdrawing)
        v.target = std::min(position + f, 1.0f);
      else
        return orv_util::err(serr(SError::invalid_direction(p->status)));
    }
    return v;
  };
  return start_channels(device, is_sim(), &Live::ul_min, &Live::position_target, list, whole, convert,
                        [](Emulated& e) { e.ticker.last.reset(); });
}

orv_util::Status<Error> Pump::update_from_stop_action_command(const StopList& list, bool whole) {
  return stop_channels(device, is_sim(), &Live::ul_min, list, whole);
}

// Each entry goes through ul_min_rate, the same conversion the TriContinent driver uses to check
// rates before sending, so both accept the same units.
orv_util::Status<Error> Pump::update_from_change_speed_action_command(const SpeedList& list, bool whole) {
  return change_speed(device, &Live::ul_min, list, whole,
                      [](std::size_t, const proto::pump::change_speed::Command& c) { return ul_min_rate(c); });
}

orv_util::Status<Error> Pump::update_from_set_rotary_valve_position_action_command(const ValveList& list, bool whole) {
  // A user's list is checked against the channel count before any valve position is written; lists
  // echoed by the device skip this step.
  if (whole) (void)ORV_TRY(fits(device.size(), list.commands));
  return each_entry(device.size(), list.commands,
                    [&](std::size_t i, const proto::valve::rotary::set_position::Command& c) -> Status {
                      device.live[i].valve_position = c.position;
                      return orv_util::Ok{};
                    });
}

namespace {
// Merges a partial update: a field that is not set leaves the stored value as it was. It is a
// template so that it can serve both the simulated form and the device's reply.
template <class C>
void apply_stat(Static& s, const C& c) {
  if (c.syringe_material) s.syringe_material = *c.syringe_material;
  if (c.syringe_length_mm) s.syringe_length_mm = *c.syringe_length_mm;
  if (c.syringe_diam_mm) s.syringe_diam_mm = *c.syringe_diam_mm;
  if (c.syringe_volume_ul) s.syringe_volume_ul = *c.syringe_volume_ul;
  if (c.valve_configuration) s.valve_configuration = *c.valve_configuration;
}
}  // namespace

orv_util::Status<Error> Pump::update_from_stat_commands(const StatList& list) {
  return each_entry(device.size(), list.entries,
                    [&](std::size_t i, const proto::pump::syringe::stat::Command& c) -> Status {
                      apply_stat(device.stat[i], c);
                      return orv_util::Ok{};
                    });
}

// ---- actions -----------------------------------------------------------------------

DeviceResult<ActionResponse> Pump::handle_action(const Json& v, std::uint8_t) {
  auto a = ORV_TRY(action::try_from(device.config, v));
  // Recording is handled before the split because it concerns only the local record and sends
  // nothing to the device. tricontinent_action relies on this, having no branch for it.
  if (const auto* u = std::get_if<action::UpdateRecord>(&a)) {
    if (u->record) update_recordable(*u->record);
    return ActionResponse{std::nullopt, true};
  }
  return is_sim() ? sim_action(a) : tricontinent_action(a);
}

// Applies an action straight to the record, with no frame to send. Initialize and set-plunger
// match no branch and end in an empty response. The variant holds one alternative, so at most one
// of the branches runs.
DeviceResult<ActionResponse> Pump::sim_action(action::Action& a) {
  if (const auto* s = std::get_if<action::SetConfig>(&a)) {
    const auto* sim = std::get_if<0>(s);
    if (!sim) return ActionResponse{};
    device.handle_sim_set_config_action(sim->command.base);
    if (sim->command.stat) {
      const auto& entries = sim->command.stat->entries;
      // Entries beyond the last channel are ignored, and an empty entry leaves its channel alone.
      for (std::size_t i = 0; i < entries.size() && i < device.size(); ++i)
        if (entries[i]) apply_stat(device.stat[i], *entries[i]);
    }
    return ActionResponse{std::nullopt, true};
  }
  if (const auto* s = std::get_if<action::Start>(&a)) (void)ORV_TRY(update_from_start_action_command(s->command, true));
  if (const auto* s = std::get_if<action::Stop>(&a)) (void)ORV_TRY(update_from_stop_action_command(s->command, true));
  if (const auto* s = std::get_if<action::ChangeSpeed>(&a))
    (void)ORV_TRY(update_from_change_speed_action_command(s->command, true));
  if (const auto* s = std::get_if<action::SetRotaryValvePosition>(&a))
    (void)ORV_TRY(update_from_set_rotary_valve_position_action_command(s->command, true));
  return ActionResponse{};
}

// Turns an action into a frame for the device. Alternative 1 of the SetConfig, SetPlunger and
// Initialize variants is the TriContinent form; a payload holding the other one is refused with
// its JSON in the message.
DeviceResult<ActionResponse> Pump::tricontinent_action(action::Action& a) {
  const auto refuse = [](const auto& payload) {
    return orv_util::err(invalid_action("Invalid TriContinent command " + common::json::to_string(payload)));
  };
  const auto send = [&](std::uint8_t id, std::uint16_t command, const auto& record) -> DeviceResult<ActionResponse> {
    return ActionResponse::from(ORV_TRY(frame(device.base, id, command, record)));
  };
  if (const auto* s = std::get_if<action::SetConfig>(&a)) {
    const auto* t = std::get_if<1>(s);
    if (!t) return refuse(*s);
    tri::set_config::Commands c;
    if (t->command.base.name) c.name = orv_protocol::Text<32>::from(*t->command.base.name);
    c.stat = t->command.stat;
    c.config = t->command.config;
    return send(t->device_id, tri::set_config::kCommandId, c);
  }
  if (const auto* s = std::get_if<action::Start>(&a)) {
    // The frame is built before the live state changes, so a failure to build it leaves the
    // channels as they were. If the update then fails, the error is returned and the frame is
    // dropped.
    auto sent = ORV_TRY(
        send(s->device_id, proto::pump::start::kCommandId, proto::pump::start::Commands{s->command.commands}));
    (void)ORV_TRY(update_from_start_action_command(s->command, true));
    return sent;
  }
  if (const auto* s = std::get_if<action::Stop>(&a)) {
    auto f = ORV_TRY(frame(device.base, s->device_id, proto::pump::stop::kCommandId,
                           proto::pump::stop::Commands{s->command.commands}));
    // The frame is marked as a stop before it is wrapped. The live state is not changed here: the
    // channels stay as they are until the device's stop reply or a status report arrives.
    f.mark_stop();
    return ActionResponse::from(std::move(f));
  }
  if (const auto* s = std::get_if<action::ChangeSpeed>(&a)) {
    (void)ORV_TRY(check_speeds(device.size(), s->command, [](std::size_t, const proto::pump::change_speed::Command& c) {
      return ul_min_rate(c);
    }));
    return send(s->device_id, proto::pump::change_speed::kCommandId,
                proto::pump::change_speed::Commands{s->command.commands});
  }
  if (const auto* s = std::get_if<action::SetRotaryValvePosition>(&a))
    return send(s->device_id, proto::valve::rotary::set_position::kCommandId,
                proto::valve::rotary::set_position::Commands{s->command.commands});
  if (const auto* s = std::get_if<action::SetPlunger>(&a)) {
    const auto* t = std::get_if<1>(s);
    if (!t) return refuse(*s);
    return send(t->device_id, tri::set_plunger::kCommandId, tri::set_plunger::Commands{t->command.commands});
  }
  // What remains must be Initialize, as std::get throws on anything else. A new kind of action
  // therefore needs its own branch above this line.
  const auto& init = std::get<action::Initialize>(a);
  const auto* t = std::get_if<1>(&init);
  if (!t) return refuse(init);
  return send(t->device_id, tri::initialize::kCommandId, tri::initialize::Commands{t->command.mask()});
}

// ---- replies and simulation ------------------------------------------------------

DeviceResult<ActionResponse> Pump::update(const common::interface::InterfaceMessage& m) {
  if (!is_sim()) return tricontinent_update(m);
  if (auto now = tick_of(m)) (void)ORV_TRY(sim_tick(*now));
  return ActionResponse{};
}

// Moves each running channel by the volume pumped since its last tick and stops it at its target
// or at the end of the stroke.
orv_util::Status<Error> Pump::sim_tick(sim::Instant now) {
  for (std::size_t i = 0; i < device.size() && i < device.emulated.size(); ++i) {
    auto& l = device.live[i];
    if (!l.running()) continue;
    auto& e = device.emulated[i];
    // Status 1 infuses; a running channel with another status is treated as withdrawing.
    const bool infusing = l.status == 1;
    // Double precision: µL per tick can pass the f32 range long before the
    // position leaves [0, 1].
    const double elapsed = static_cast<double>(e.ticker.delta_millis(now));
    // 60000 is the number of milliseconds in a minute. At 60 µL/min, 500 ms moves 0.5 µL, which is
    // 0.0005 of the stroke of a 1000 µL syringe.
    double d = elapsed * static_cast<double>(l.ul_min) / 60000.0;
    if (infusing) d = -d;
    const double u = static_cast<double>(l.position) + d / static_cast<double>(device.stat[i].syringe_volume_ul);
    // An unknown mode ends the tick with an error, before this channel's position or tick time is
    // changed.
    if (l.mode > 1) return orv_util::err(serr(SError::invalid_mode(l.mode)));
    // A syringe volume of zero, for instance, makes the division infinite or NaN. The tick time
    // still moves on, so the skipped interval is not added to the next step.
    if (!std::isfinite(u)) {  // keeps the previous position
      e.ticker.last = now;
      continue;
    }
    const float at = static_cast<float>(std::clamp(u, 0.0, 1.0));
    // Tested on the unclamped value, since the clamped one can never lie outside the stroke.
    // Landing exactly on an end does not count; the next step beyond it does.
    const bool past_end = infusing ? u < 0.0 : u > 1.0;
    const double target = static_cast<double>(l.position_target);
    bool stop = false;
    if (l.mode == 1) {
      // On reaching or passing the target the position is set to the target itself, so the length
      // of a tick causes no overshoot. Infusing towards 0.25, a step that lands on 0.2499 leaves
      // 0.25.
      stop = past_end || (infusing ? u <= target : u >= target);
      l.position = stop ? clamp01(l.position_target) : at;
    } else {
      l.position = at;
      stop = past_end;
    }
    if (stop) {
      l.status = 0;
      l.ul_min = 0;
    }
    e.ticker.last = now;
  }
  return orv_util::Ok{};
}

// Brings the record in line with what the device reports. Start, stop and valve replies go through
// the same methods as simulated actions; commands without a case are ignored.
DeviceResult<ActionResponse> Pump::tricontinent_update(const common::interface::InterfaceMessage& m) {
  auto cmd = ORV_TRY(parse(m));
  // Valid only for a TriContinent configuration, since std::get throws otherwise; update makes
  // sure of that by calling this only when the pump is not simulated.
  auto& data = std::get<0>(std::get<types::tricontinent::config::Config>(device.config)).data;
  switch (cmd.markers.command) {
    case tri::set_config::kCommandId: {
      auto c = ORV_TRY(decode<tri::set_config::Commands>(cmd));
      if (c.name) device.base.name = c.name->str();
      (void)ORV_TRY(update_from_stat_commands(c.stat));
      // The series stored here sets the step scale for later status reports, so their positions
      // depend on it being up to date.
      for (std::size_t i = 0; i < c.config.entries.size() && i < data.size(); ++i)
        if (c.config.entries[i] && c.config.entries[i]->pump_series)
          data[i].pump_series = *c.config.entries[i]->pump_series;
      return ActionResponse{std::nullopt, true};
    }
    case orv_protocol::protocol::v1::command_id::kStatus: {
      auto s = ORV_TRY(decode<tri::status::Commands>(cmd));
      bool changed = false;
      for (std::size_t i = 0; i < s.entries.size(); ++i) {
        // A report with more entries than channels fails at the first extra one; the entries
        // before it have been applied by then.
        if (i >= device.size()) return orv_util::err(invalid_index(device.size()));
        const auto& e = s.entries[i];
        auto& l = device.live[i];
        l.status = e.pump_status();
        l.plunger_mode = e.plunger_mode();
        l.valve_position = e.valve_position();
        l.ul_min = e.ul_min;
        // The moved volume is credited to the direction now running. With any other status both
        // totals keep their last values.
        if (l.status == 1)
          l.finite_ul_infused = e.ul_moved;
        else if (l.status == 2)
          l.finite_ul_withdrawn = e.ul_moved;
        if (i >= data.size()) continue;
        auto& c = data[i];
        // The copy allows the entry to be compared after the update. Only a change in the boot,
        // error or initialized values sets the response flag; a new position or rate alone does
        // not.
        const types::tricontinent::config::TriContinentConfig before = c;
        c.booted = e.booted() ? 1 : 0;
        c.c_series_error = e.c_series_error();
        c.initialized = e.initialized() ? 1 : 0;
        changed = changed || !(before == c);
        // Uses the plunger mode taken from this same report, so it must be stored first. For
        // series 0, 3000 steps is 0.5 in mode 0 but 3000 / 48000 = 0.0625 in mode 1.
        const float pos = static_cast<float>(e.plunger_steps) /
                          static_cast<float>(types::tricontinent::config::full_stroke(c.pump_series, l.plunger_mode));
        // More steps than a whole stroke cannot be a position on this scale, so the last one is
        // kept.
        if (pos <= 1.0f) l.position = pos;
      }
      return ActionResponse{std::nullopt, changed};
    }
    case proto::pump::start::kCommandId: {
      auto list = ORV_TRY(decode<proto::pump::start::Commands>(cmd));
      (void)ORV_TRY(update_from_start_action_command(StartList::from(std::move(list)), false));
      return ActionResponse{};
    }
    case proto::pump::stop::kCommandId: {
      auto list = ORV_TRY(decode<proto::pump::stop::Commands>(cmd));
      (void)ORV_TRY(update_from_stop_action_command(StopList::from(std::move(list)), false));
      return ActionResponse{};
    }
    case proto::valve::rotary::set_position::kCommandId: {
      auto list = ORV_TRY(decode<proto::valve::rotary::set_position::Commands>(cmd));
      (void)ORV_TRY(update_from_set_rotary_valve_position_action_command(ValveList::from(std::move(list)), false));
      return ActionResponse{};
    }
    default: return ActionResponse{};
  }
}

// ---- recording and emergency stop -----------------------------------------------

orv_types::recordable::types::RecordableStream Pump::to_recordable_stream(std::int64_t now) {
  using E = orv_types::recordable::types::pump::syringe::Entry;
  // One entry per channel, so the stream keeps its channel order and length; a channel without
  // recorders keeps a default entry.
  std::vector<E> entries(device.size());
  for (std::size_t i = 0; i < device.size() && i < device.recorded.size(); ++i) {
    const auto& l = device.live[i];
    auto& r = device.recorded[i];
    auto& o = entries[i];
    o.s = r.s.update(now, l.status);
    o.m = r.m.update(now, l.mode);
    o.um = r.um.update(now, l.ul_min);
    o.fv = r.fv.update(now, l.finite_value);
    (void)r.fu.update(now, l.finite_units);  // the stream has no slot for it
    o.ft = r.ft.update(now, l.finite_ul_target);
    o.fi = r.fi.update(now, l.finite_ul_infused);
    o.fw = r.fw.update(now, l.finite_ul_withdrawn);
    o.p = r.p.update(now, l.position);
    o.v = r.v.update(now, l.valve_position);
    o.pm = r.pm.update(now, l.plunger_mode);
  }
  return orv_types::recordable::types::pump::syringe::Stream{std::move(entries)};
}

void Pump::update_recordable(bool record) {
  using R = Recordable;
  // The list must name each recorder to be switched, so a field added to Recordable has to be
  // added here too.
  set_records(device.recorded, record, &R::s, &R::m, &R::um, &R::fv, &R::fu, &R::ft, &R::fi, &R::fw, &R::p, &R::v,
              &R::pm);
}

void Pump::estop() { orv_devices::pump::detail::estop(device, &Live::ul_min); }

namespace {
// Builds the function that describes how a channel could be resumed after an emergency stop. It
// holds a reference to d and must not outlive that record.
std::function<Resume(std::size_t, const Live&)> resume_of(const Record& d) {
  return [&d](std::size_t i, const Live& l) {
    Resume r;
    // Only a channel with a direction and a known mode can be resumed. An idle one also gets the
    // word "infusing" below, but is not marked resumable.
    r.resumable = (l.status == 1 || l.status == 2) && l.mode <= 1;
    r.status_word = l.status == 2 ? "withdrawing" : "infusing";
    r.status = l.status;
    r.mode = l.mode;
    r.rate = l.ul_min;
    r.rate_units = 0;  // µL/min
    const float volume = i < d.stat.size() ? d.stat[i].syringe_volume_ul : 0.0f;
    // The rest of the run in µL: position 0.5, target 0.25 and a 1000 µL syringe leave 250. A
    // channel without static data counts as volume 0 and so has nothing left.
    r.remaining = l.position_delta() * volume;
    r.remaining_text = r.remaining;
    r.finite_units = 0;  // µL
    r.unit = "uL";
    return r;
  };
}
}  // namespace

std::optional<orv_types::recipe::RecipeStatusPayloadMessage> Pump::get_eresume_actions() const {
  return offer(device, resume_of(device));
}

std::vector<Json> Pump::do_eresume_actions(const std::optional<std::vector<std::uint8_t>>& choice) {
  // Uses the same description as get_eresume_actions, so what is carried out is worked out in the
  // same way as what was offered.
  return resume_actions(device, choice, resume_of(device));
}

}  // namespace orv_devices::pump::syringe

namespace orv_devices::registration {

// The name is the same string that Pump::make gives to DeviceBase::from_type; the two have to stay
// equal.
void register_syringe_pump() { orv_types::device::register_device_t_model<pump::syringe::Pump>("syringe_pump"); }

std::unique_ptr<Device> build_syringe_pump(const AddDeviceMessage& msg) {
  const std::size_t n = msg.mapping.size;
  const auto i = msg.interface;
  // The sub-kind is passed on as sub_type, where 1 keeps the pump simulated whatever the
  // interface.
  return std::make_unique<pump::syringe::Pump>(pump::syringe::Pump::make(n, i, msg.mapping.sub_kind));
}

}  // namespace orv_devices::registration
