/*
 * Runs a peristaltic pump in one of three ways, chosen by the config make sets: simulated,
 * MasterFlex or Orvane stepper. handle_action parses an action once and passes it to sim_action,
 * the MasterFlex handler or stepper_action; update splits the same way. Rates are held in mL/min
 * and volumes in mL, so values in other units are converted before they reach a channel. A start,
 * whether asked for or echoed by the device, ends in update_from_start_action_command. estop
 * copies the channels, and the resume methods work from that copy.
 */
#include "orv_devices/pump/peristaltic/pump.hpp"

#include <cmath>

#include "../common.hpp"
#include "orv_util/log.hpp"
#include "registration.hpp"

ORV_LOG_TARGET("orv_devices::pump::peristaltic");

namespace orv_devices::pump::peristaltic {

using namespace orv_devices::pump::detail;
namespace proto = orv_protocol::command;
namespace stepper = orv_protocol::command::types::pump::peristaltic::orvane;
namespace pp = orv_protocol::device::pump;
using PError = pp::peristaltic::Error;
using common::interface::Interface;

namespace {
// Head geometry of a simulated pump, which has no channel config: 240 rpm is 10 mL/min, and 4800
// steps are 1 mL.
constexpr float kSimRevPerMl = 24.0f;
constexpr float kSimStepsPerRev = 200.0f;

Error perr(PError e) { return pump_error(pp::Error(e)); }
}  // namespace

namespace types::orvane::config {

Config new_stepper_motor(common::interface::OrvaneProtocol protocol, std::size_t count) {
  return ConfigT<std::vector<StepperMotorConfig>>{protocol, std::vector<StepperMotorConfig>(count)};
}

void update_from_stepper_motor_commands(Config& config, const stepper::scaling::Commands& list,
                                        std::uint8_t device_id) {
  auto& data = std::get<0>(config).data;
  for (std::size_t i = 0; i < list.entries.size() && i < data.size(); ++i) {
    const auto& e = list.entries[i];
    if (!e) continue;
    // Both are divisors: a value of 0 or one not finite keeps the channel's.
    const auto set = [&](float& dst, const std::optional<float>& v, std::string_view field) {
      if (!v) return;
      if (std::isfinite(*v) && *v != 0.0f)
        dst = *v;
      else
        orv_util::log::caused(*ORV_LOG, spdlog::level::warn, "device {} channel {}: {} {} ignored", device_id, i, field,
                              *v);
    };
    set(data[i].rev_per_ml, e->rev_per_ml, "rev_per_ml");
    set(data[i].steps_per_rev, e->steps_per_rev, "steps_per_rev");
  }
}

}  // namespace types::orvane::config

// The record starts as Sim, and a sub type other than 0 or 1 leaves it so even on a hardware
// interface, with the base's own interface unchanged. Sub type 0 is the stepper and 1 the mixed
// signal pump.
Pump Pump::make(std::size_t channels, Interface interface, std::uint16_t sub_type) {
  auto r = Record::with_channels(common::device::DeviceBase::from_type("peristaltic_pump"), channels, Sim{});
  if (interface != Interface::Sim && (sub_type == 0 || sub_type == 1)) {
    r.base.interface = interface;
    if (sub_type == 0)
      r.config = types::orvane::config::new_stepper_motor(common::interface::OrvaneProtocol::V1, channels);
    else
      r.config = types::masterflex::config::new_mixed_signal(common::interface::OrvaneProtocol::V1, channels);
  }
  return Pump(std::move(r));
}

// ---- unit conversions ----------------------------------------------------

namespace {
// Null means the config is not Orvane or has no entry for the channel; callers turn that into an
// error instead of dividing.
const types::orvane::config::StepperMotorConfig* stepper_entry(const Config& c, std::size_t channel) {
  const auto* s = std::get_if<types::orvane::config::Config>(&c);
  if (!s) return nullptr;
  const auto& data = std::get<0>(*s).data;
  return channel < data.size() ? &data[channel] : nullptr;
}
}  // namespace

// Only units 0 depend on the pump, since they count revolutions: a stepper divides by its
// channel's revolutions per mL, the simulation by 24, and MasterFlex refuses them. The others
// scale by a constant, so 500 in units 1 is 0.5 mL/min. No upper limit applies here;
// asked_rate_to_ml_min adds it.
DeviceResult<float> Pump::rate_value_to_ml_min(float value, std::uint8_t units, std::size_t channel) const {
  switch (units) {
    case 0: {
      if (is_sim()) return value / kSimRevPerMl;
      if (std::holds_alternative<types::masterflex::config::Config>(device.config))
        return orv_util::err(perr(PError::not_allowed_rate_units(pp::peristaltic::RateUnits::Rpm)));
      const auto* s = stepper_entry(device.config, channel);
      if (!s) return orv_util::err(perr(PError::invalid_finite_params()));
      // A revolutions-per-mL below 1 can carry the rate past the f32 range.
      return finite_converted(value / s->rev_per_ml, value);
    }
    case 1: return value / 1000.0f;
    case 2: return value / 60000.0f;
    case 3: return value;
    case 4: return value / 60.0f;
    default: return orv_util::err(perr(PError::invalid_rate_units(units)));
  }
}

// Adds the speed limit for rates that come from actions. The channel's own maximum counts when it
// is above 0, otherwise kMaxMlMin. With a maximum of 50 on a simulated pump, 1200 rpm is exactly
// 50 mL/min and passes, while 1440 rpm is 60 and is refused with the asked 1440 in the message.
DeviceResult<float> Pump::asked_rate_to_ml_min(float value, std::uint8_t units, std::size_t channel) const {
  const float ml_min = ORV_TRY(rate_value_to_ml_min(value, units, channel));
  const float set = channel < device.stat.size() ? device.stat[channel].max_ml_min : 0.0f;
  const float highest = set > 0.0f ? set : kMaxMlMin;
  // NaN compares false here and so falls through to the refusal.
  if (ml_min <= highest) return ml_min;
  const auto e = common::json::Error::invalid_value(
      common::json::describe(Json(common::json::float_shortest(value))),
      "a rate of at most " + common::json::to_string(Json(common::json::float_shortest(highest))) + " mL/min");
  return orv_util::err(invalid_action(e.message));
}

// Turns the size of a finite run into mL. The rate must already be in mL/min, because units 1 and
// 2 are run times: at 12 mL/min, 30 in units 1 is 6 mL and 2 in units 2 is 24 mL.
DeviceResult<float> Pump::finite_value_to_ml_to_do(std::optional<float> value, std::optional<std::uint8_t> units,
                                                   float rate, std::size_t channel) const {
  if (!value || !units) return orv_util::err(perr(PError::invalid_finite_params()));
  const float v = *value;
  const bool masterflex = std::holds_alternative<types::masterflex::config::Config>(device.config);
  const auto not_allowed = [&] {
    return orv_util::err(perr(PError::not_allowed_finite_units(static_cast<pp::peristaltic::FiniteUnits>(*units))));
  };
  // Revolutions per mL and steps per revolution of the channel.
  const auto head = [&]() -> DeviceResult<std::pair<float, float>> {
    // The simulation has no stepper entry, so it must be answered before the lookup, which would
    // fail for it.
    if (is_sim()) return std::make_pair(kSimRevPerMl, kSimStepsPerRev);
    const auto* s = stepper_entry(device.config, channel);
    if (!s) return orv_util::err(perr(PError::invalid_finite_params()));
    return std::make_pair(s->rev_per_ml, s->steps_per_rev);
  };
  switch (*units) {
    case 0: {
      if (masterflex) return not_allowed();
      const auto [rev, steps] = ORV_TRY(head());
      // Steps to revolutions to mL: 9600 steps at 200 steps per revolution and 24 revolutions per
      // mL are 2 mL.
      return finite_converted(v / steps / rev, v);
    }
    case 1: return finite_converted(v * (rate / 60.0f), v);
    case 2: return finite_converted(v * rate, v);
    case 3: {
      // Degrees of head rotation: revolutions, then millilitres.
      if (masterflex) return not_allowed();
      const auto [rev, steps] = ORV_TRY(head());
      (void)steps;
      // At 24 revolutions per mL, 8640 degrees are 24 turns, so 1 mL.
      return finite_converted(v / 360.0f / rev, v);
    }
    case 4: return v;
    case 5: return v / 1000.0f;
    case 6:
      if (masterflex) return not_allowed();
      return orv_util::err(perr(PError::invalid_finite_params()));
    default: return orv_util::err(perr(PError::invalid_finite_units(*units)));
  }
}

// ---- channel updates -------------------------------------------------------

orv_util::Status<Error> Pump::update_from_start_action_command(const StartList& list, bool whole) {
  const auto convert = [&](std::size_t i, const StartCommand& c) -> DeviceResult<StartValues<double>> {
    auto p = pp::peristaltic::StartParams::try_from(c);
    if (!p) return orv_util::err(perr(p.error()));
    StartValues<double> v;
    v.mode = static_cast<std::uint8_t>(p->mode);
    v.status = static_cast<std::uint8_t>(p->status);
    const auto units = static_cast<std::uint8_t>(p->rate_units);
    // An action is held to the channel's limit; a device echo is taken as reported. The rate must
    // be converted before the target, which may depend on it.
    v.rate = ORV_TRY(whole ? asked_rate_to_ml_min(p->rate, units, i) : rate_value_to_ml_min(p->rate, units, i));
    if (p->mode == pp::Mode::Finite) {
      const auto finite_units = p->finite_units
                                    ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*p->finite_units))
                                    : std::nullopt;
      v.target = ORV_TRY(finite_value_to_ml_to_do(p->finite_value, finite_units, v.rate, i));
    }
    return v;
  };
  // On hardware only mode and target are stored. In simulation this also empties the volume count
  // and forgets the last tick, so the new run does not carry on from the old one.
  return start_channels(device, is_sim(), &Live::ml_min, &Live::ml_target, list, whole, convert, [](Emulated& e) {
    e.ml_done_cache = 0;
    e.ticker.last.reset();
  });
}

orv_util::Status<Error> Pump::update_from_stop_action_command(const StopList& list, bool whole) {
  return stop_channels(device, is_sim(), &Live::ml_min, list, whole);
}

// Touches the rate alone; direction, mode and target stay. The hardware handlers use check_speeds
// instead and leave the stored rate to status messages.
orv_util::Status<Error> Pump::update_from_change_speed_action_command(const SpeedList& list, bool whole) {
  return change_speed(
      device, &Live::ml_min, list, whole, [&](std::size_t i, const proto::pump::change_speed::Command& c) {
        return whole ? asked_rate_to_ml_min(c.rate, c.rate_units, i) : rate_value_to_ml_min(c.rate, c.rate_units, i);
      });
}

orv_util::Status<Error> Pump::update_from_stat_commands(const StatList& list) {
  return each_entry(device.size(), list.entries,
                    [&](std::size_t i, const proto::pump::peristaltic::stat::Command& c) -> Status {
                      // Fields the command leaves out keep their value. max_ml_min feeds
                      // asked_rate_to_ml_min, so storing it changes which rates later actions may
                      // ask for.
                      auto& s = device.stat[i];
                      if (c.tubing_length_mm) s.tubing_length_mm = *c.tubing_length_mm;
                      if (c.tubing_id_mm) s.tubing_id_mm = *c.tubing_id_mm;
                      if (c.max_ml_min) s.max_ml_min = *c.max_ml_min;
                      return orv_util::Ok{};
                    });
}

// ---- actions ---------------------------------------------------------------

DeviceResult<ActionResponse> Pump::handle_action(const Json& v, std::uint8_t) {
  // Parsing needs the config, because the same set_config or calibration code has a different
  // payload for each kind of pump.
  auto a = ORV_TRY(action::try_from(device.config, v));
  if (const auto* u = std::get_if<action::UpdateRecord>(&a)) {
    if (u->record) update_recordable(*u->record);
    return ActionResponse{std::nullopt, true};
  }
  if (is_sim()) return sim_action(a);
  if (const auto* mf = std::get_if<types::masterflex::config::Config>(&device.config)) {
    if (mf->index() != 0) return orv_util::err(invalid_config());
    return types::masterflex::mixed_signal::v1::handle_action(*this, std::move(a));
  }
  return stepper_action(a);
}

DeviceResult<ActionResponse> Pump::sim_action(action::Action& a) {
  if (auto* s = std::get_if<action::SetConfig>(&a)) {
    const auto* sim = std::get_if<action::Envelope<action::sc::Form8>>(s);
    if (!sim) return ActionResponse{};
    device.handle_sim_set_config_action(sim->command.base);
    if (sim->command.stat) {
      const auto& entries = sim->command.stat->entries;
      // Extra entries are passed over here, while update_from_stat_commands fails on them.
      for (std::size_t i = 0; i < entries.size() && i < device.size(); ++i) {
        if (!entries[i]) continue;
        auto& st = device.stat[i];
        if (entries[i]->tubing_length_mm) st.tubing_length_mm = *entries[i]->tubing_length_mm;
        if (entries[i]->tubing_id_mm) st.tubing_id_mm = *entries[i]->tubing_id_mm;
        if (entries[i]->max_ml_min) st.max_ml_min = *entries[i]->max_ml_min;
      }
    }
    return ActionResponse{std::nullopt, true};
  }
  // The flag true has the whole list checked before the first channel is set, so a refused entry
  // leaves the channels as they were.
  if (const auto* s = std::get_if<action::Start>(&a)) (void)ORV_TRY(update_from_start_action_command(s->command, true));
  if (const auto* s = std::get_if<action::Stop>(&a)) (void)ORV_TRY(update_from_stop_action_command(s->command, true));
  if (const auto* s = std::get_if<action::ChangeSpeed>(&a))
    (void)ORV_TRY(update_from_change_speed_action_command(s->command, true));
  return ActionResponse{};
}

namespace {
template <class C>
void cut(std::vector<std::optional<C>>& entries, std::size_t n) {
  if (entries.size() > n) entries.resize(n);
}
}  // namespace

DeviceResult<ActionResponse> Pump::stepper_action(action::Action& a) {
  const std::size_t n = device.size();
  if (auto* s = std::get_if<action::SetConfig>(&a)) {
    const auto* o = std::get_if<action::Envelope<action::sc::Form4>>(s);
    if (!o) return orv_util::err(invalid_action("Invalid Orvane set_config command " + common::json::to_string(*s)));
    stepper::set_config::Commands c;
    if (o->command.base.name) c.name = orv_protocol::Text<32>::from(*o->command.base.name);
    c.stat = o->command.stat;
    c.scaling = o->command.config;
    return ActionResponse::from(ORV_TRY(frame(device.base, o->device_id, stepper::set_config::kCommandId, c)));
  }
  if (const auto* s = std::get_if<action::Start>(&a)) {
    proto::pump::start::Commands list{s->command.commands};
    cut(list.entries, n);
    auto f = ORV_TRY(frame(device.base, s->device_id, proto::pump::start::kCommandId, list));
    (void)ORV_TRY(update_from_start_action_command(s->command, true));
    return ActionResponse::from(std::move(f));
  }
  if (const auto* s = std::get_if<action::Stop>(&a)) {
    proto::pump::stop::Commands list{s->command.commands};
    // With 2 channels and 4 entries, only the first 2 are framed. The stored rate and status wait
    // for the pump's own status message.
    cut(list.entries, n);
    auto f = ORV_TRY(frame(device.base, s->device_id, proto::pump::stop::kCommandId, list));
    f.mark_stop();
    return ActionResponse::from(std::move(f));
  }
  if (const auto* s = std::get_if<action::ChangeSpeed>(&a)) {
    (void)ORV_TRY(check_speeds(n, s->command, [&](std::size_t i, const proto::pump::change_speed::Command& c) {
      return asked_rate_to_ml_min(c.rate, c.rate_units, i);
    }));
    proto::pump::change_speed::Commands list{s->command.commands};
    cut(list.entries, n);
    return ActionResponse::from(ORV_TRY(frame(device.base, s->device_id, proto::pump::change_speed::kCommandId, list)));
  }
  // The other kinds have returned above or in handle_action, so only a calibration can be left;
  // std::get would throw on anything else.
  auto& cal = std::get<action::SetCalibration>(a);
  const auto* o = std::get_if<2>(&cal);
  if (!o)
    return orv_util::err(invalid_action("Invalid Orvane set_calibration command " + common::json::to_string(cal)));
  stepper::calc_frequency::Commands list{o->command.commands};
  return ActionResponse::from(ORV_TRY(frame(device.base, o->device_id, stepper::calc_frequency::kCommandId, list)));
}

// ---- replies and simulation ------------------------------------------------

DeviceResult<ActionResponse> Pump::update(const common::interface::InterfaceMessage& m) {
  if (is_sim()) {
    if (auto now = tick_of(m)) sim_tick(*now);
    return ActionResponse{};
  }
  if (const auto* mf = std::get_if<types::masterflex::config::Config>(&device.config)) {
    if (mf->index() != 0) return ActionResponse{};
    return types::masterflex::mixed_signal::v1::update(*this, m);
  }
  return stepper_update(m);
}

// Advances each running channel by the time since its last tick. At 12 mL/min, 500 ms add 500 * 12
// / 60000 = 0.1 mL to the count kept in ml_done_cache, from which ml_done is taken.
void Pump::sim_tick(sim::Instant now) {
  for (std::size_t i = 0; i < device.size() && i < device.emulated.size(); ++i) {
    auto& l = device.live[i];
    if (!l.running()) continue;
    auto& e = device.emulated[i];
    // Double precision; a step that is not finite keeps the volume.
    const double elapsed = static_cast<double>(e.ticker.delta_millis(now));
    const double done = elapsed * static_cast<double>(l.ml_min) / 60000.0 + e.ml_done_cache;
    if (std::isfinite(done)) e.ml_done_cache = done;
    // Set after the elapsed time is taken, or the step would be measured from now.
    e.ticker.last = now;
    double carried = e.ml_done_cache;
    // A finite run that passes its target reports the target itself, not the overshoot: a count of
    // 5.1 against 5 shows 5 and stops the channel. Reaching it exactly leaves the channel running
    // until a later tick goes past.
    if (l.mode == 1 && e.ml_done_cache > l.ml_target) {
      carried = l.ml_target;
      l.ml_target = 0;
      l.status = 0;
      l.ml_min = 0;
    }
    l.ml_done = carried;
  }
}

DeviceResult<ActionResponse> Pump::stepper_update(const common::interface::InterfaceMessage& m) {
  auto cmd = ORV_TRY(parse(m));
  switch (cmd.markers.command) {
    case stepper::set_config::kCommandId: {
      auto c = ORV_TRY(decode<stepper::set_config::Commands>(cmd));
      if (c.name) device.base.name = c.name->str();
      (void)ORV_TRY(update_from_stat_commands(c.stat));
      // update has already ruled out Sim and MasterFlex, so the config holds the Orvane
      // alternative and std::get does not throw.
      types::orvane::config::update_from_stepper_motor_commands(std::get<types::orvane::config::Config>(device.config),
                                                                c.scaling, device.base.device_id);
      return ActionResponse{std::nullopt, true};
    }
    case orv_protocol::protocol::v1::command_id::kStatus: {
      auto s = ORV_TRY(decode<stepper::status::Commands>(cmd));
      const auto& data = std::get<0>(std::get<types::orvane::config::Config>(device.config)).data;
      for (std::size_t i = 0; i < s.entries.size(); ++i) {
        if (i >= device.size()) return orv_util::err(invalid_index(device.size()));
        // The divisors below come from the channel's config entry, so a channel without one is an
        // error. Channels handled before it keep their new values.
        if (i >= data.size()) return orv_util::err(perr(PError::invalid_finite_params()));
        const auto& e = s.entries[i];
        auto& l = device.live[i];
        // The device reports head speed, not flow: with 24 revolutions per mL, 120 rpm is 5
        // mL/min.
        l.ml_min = e.rpm / data[i].rev_per_ml;
        // Worked out in float and only then widened: 4800 steps / 200 / 24 is 1 mL.
        l.ml_done = static_cast<double>(static_cast<float>(e.steps) / data[i].steps_per_rev / data[i].rev_per_ml);
        l.status = e.status;
      }
      return ActionResponse{};
    }
    case proto::pump::start::kCommandId: {
      // An echo is applied without the speed limit, and entries before a failing one stay set.
      auto list = ORV_TRY(decode<proto::pump::start::Commands>(cmd));
      (void)ORV_TRY(update_from_start_action_command(StartList::from(std::move(list)), false));
      return ActionResponse{};
    }
    case proto::pump::stop::kCommandId: {
      auto list = ORV_TRY(decode<proto::pump::stop::Commands>(cmd));
      (void)ORV_TRY(update_from_stop_action_command(StopList::from(std::move(list)), false));
      return ActionResponse{};
    }
    default: return ActionResponse{};
  }
}

// ---- recording, live values, emergency stop ----------------------------------

orv_types::recordable::types::RecordableStream Pump::to_recordable_stream(std::int64_t now) {
  using E = orv_types::recordable::types::pump::peristaltic::Entry;
  // One entry per channel even if fewer have recording state; a channel without it keeps a default
  // entry.
  std::vector<E> entries(device.size());
  for (std::size_t i = 0; i < device.size() && i < device.recorded.size(); ++i) {
    const auto& l = device.live[i];
    auto& r = device.recorded[i];
    entries[i].md = r.md.update(now, l.ml_done);
    entries[i].mm = r.mm.update(now, l.ml_min);
    entries[i].d = r.s.update(now, l.status);
    entries[i].m = r.m.update(now, l.mode);
  }
  return orv_types::recordable::types::pump::peristaltic::Stream{std::move(entries)};
}

void Pump::update_recordable(bool record) {
  set_records(device.recorded, record, &Recordable::md, &Recordable::mm, &Recordable::s, &Recordable::m);
}

std::optional<double> Pump::get_live(const orv_types::pid::accessor::Accessor& a, std::size_t i) const {
  using Q = orv_types::pid::accessor::Quantity;
  if (i >= device.size()) return std::nullopt;
  const auto& l = device.live[i];
  if (a.quantity == Q::PumpDirection) return static_cast<double>(l.status);
  if (a.quantity != Q::PumpFlowRate) return std::nullopt;
  // Missing units count as 0, which has no case, so a flow rate needs explicit units; direction
  // above does not.
  switch (a.units.value_or(0)) {
    case 1: return static_cast<double>(l.ml_min * 1000.0f);
    case 2: return static_cast<double>(l.ml_min * 16.6667f);
    case 3: return static_cast<double>(l.ml_min);
    case 4: return static_cast<double>(l.ml_min / 60.0f);
    default: return std::nullopt;
  }
}

namespace {
// Describes a copied channel in units that need no conversion when the Start comes back: units 3
// for the rate and 4 for the volume. A run of 10 mL halted at 7.5 has 2.5 left.
Resume resume_of(std::size_t, const Live& l) {
  Resume r;
  r.resumable = (l.status == 1 || l.status == 2) && l.mode <= 1;
  r.status_word = l.status == 2 ? "counter-clockwise" : "clockwise";
  r.status = l.status;
  r.mode = l.mode;
  r.rate = l.ml_min;
  r.rate_units = 3;  // mL/min
  r.remaining_text = l.ml_target - l.ml_done;
  r.remaining = static_cast<float>(r.remaining_text);
  r.finite_units = 4;  // mL
  r.unit = "mL";
  return r;
}
}  // namespace

// The copy is taken before the rates are cleared, and a second stop keeps the existing copy, which
// still holds the running state.
void Pump::estop() { orv_devices::pump::detail::estop(device, &Live::ml_min); }

std::optional<orv_types::recipe::RecipeStatusPayloadMessage> Pump::get_eresume_actions() const {
  return offer(device, resume_of);
}

// Only builds the Start action; the channels change when it goes through handle_action, which
// applies the speed limit again. No copy or no choice gives an empty list.
std::vector<Json> Pump::do_eresume_actions(const std::optional<std::vector<std::uint8_t>>& choice) {
  return resume_actions(device, choice, resume_of);
}

}  // namespace orv_devices::pump::peristaltic

namespace orv_devices::registration {

void register_peristaltic_pump() {
  orv_types::device::register_device_t_model<pump::peristaltic::Pump>("peristaltic_pump");
}

// The sub kind goes to make as the sub type, which picks between stepper and mixed signal on a
// hardware interface.
std::unique_ptr<Device> build_peristaltic_pump(const AddDeviceMessage& msg) {
  const std::size_t n = msg.mapping.size;
  const auto i = msg.interface;
  return std::make_unique<pump::peristaltic::Pump>(pump::peristaltic::Pump::make(n, i, msg.mapping.sub_kind));
}

}  // namespace orv_devices::registration
