/*
 * Runs the optical-density probe in one of two modes, chosen by which alternative its config
 * holds. With an Orvane config, a set-config action becomes an outgoing message, and orvane_update
 * handles what comes back, storing calibration and deriving OD and McFarland from the transmitted
 * count. With a Sim config, update advances the readings on a tick instead. Both modes write
 * device.live, which the recording stream, the simulation parameters and get_live then read. Loops
 * over the four quantities go through the kQuantities table.
 */
#include "orv_devices/optical_density/device.hpp"

#include "orv_devices/actions.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "../detail.hpp"
#include "common/action/od_calibration.hpp"
#include "registration.hpp"

namespace orv_devices::optical_density {

using namespace orv_devices::detail;
namespace act = common::action;
namespace proto = orv_protocol::command;
namespace cfg = types::orvane::config;
using orv_types::device::DeviceResult;

namespace {

// One of the four quantities of a channel: its live value, signal and
// recording state, with the keys and labels of its simulation parameters.
struct Quantity {
  // Pointers to members let one loop reach the same quantity in Live, Emulated, Recordable and
  // Entry. The four quantities have the same member types, so a row that mixes them up would still
  // compile.
  std::optional<float> Live::*value;
  sim::Signal Emulated::*signal;
  orv_types::recordable::Recordable<float> Recordable::*record;
  std::optional<orv_types::recordable::Sample<float>> orv_types::recordable::types::optical_density::Entry::*out;
  std::string_view key;  // "od" -> "od_value", "od_roc", "od_noise"
  std::string_view value_label, roc_label, noise_label;
};

using Entry = orv_types::recordable::types::optical_density::Entry;
// Row order matters: get_live uses the unit number as an index (0 od, 1 transmitted, 2 ninety_deg,
// 3 mcfarland) and get_sim_params lists its entries in this order. Keys must be unique, because
// set_sim_params finds a row by its key.
constexpr std::array<Quantity, 4> kQuantities{{
    {&Live::od, &Emulated::od, &Recordable::od, &Entry::od, "od", " OD", " OD ROC (1/s)", " OD noise"},
    {&Live::transmitted, &Emulated::transmitted, &Recordable::t, &Entry::t, "tx", " Tx (counts)", " Tx ROC (counts/s)",
     " Tx noise (counts)"},
    {&Live::ninety_deg, &Emulated::ninety_deg, &Recordable::n, &Entry::n, "90", " 90° (counts)", " 90° ROC (counts/s)",
     " 90° noise (counts)"},
    {&Live::mcfarland, &Emulated::mcfarland, &Recordable::m, &Entry::m, "mc", " McFarland (units)",
     " McFarland ROC (units/s)", " McFarland noise (counts)"},
}};

// An unset optional is reported as 0 rather than null, so the parameter still shows a number.
Json float_or_zero(const std::optional<float>& v) { return Json(static_cast<double>(v.value_or(0.0f))); }

Result<ActionResponse> orvane_update(Record& d, const common::interface::InterfaceMessage& m) {
  auto cmd = ORV_TRY(parse(m));
  // std::get throws on a Sim config; update comes here only after is_sim() has returned false.
  auto& config = std::get<cfg::Config>(d.config);
  switch (cmd.markers.command) {
    case proto::types::optical_density::orvane::set_config::kCommandId: {
      auto c = ORV_TRY(decode<proto::types::optical_density::orvane::set_config::Commands>(cmd));
      // A message without a name keeps the current one.
      if (c.name) d.base.name = c.name->str();
      cfg::update_from_orvane_commands(config, c.stored_config);
      return ActionResponse{std::nullopt, true};
    }
    case orv_protocol::protocol::v1::command_id::kStatus: {
      auto s = ORV_TRY(decode<proto::optical_density::status::Commands>(cmd));
      for (std::size_t i = 0; i < s.entries.size(); ++i) {
        // Entries are applied one by one, so with two channels and three entries the first two are
        // already stored when index 2 returns the error.
        if (i >= d.live.size()) return orv_util::err(invalid_index(i));
        const auto& e = s.entries[i];
        auto& l = d.live[i];
        l.transmitted = e.transmitted;
        l.ninety_deg = e.ninety_deg;
        // Nothing can be predicted without a count: od and mcfarland keep their last values
        // although transmitted is now empty.
        if (!e.transmitted) continue;
        if (auto od = cfg::predict_od(config, i, *e.transmitted)) l.od = *od;
        if (auto mc = cfg::predict_mcfarland(config, i, *e.transmitted)) l.mcfarland = *mc;
      }
      return ActionResponse{};
    }
    // Other commands are ignored without an error.
    default: return ActionResponse{};
  }
}

}  // namespace

// The record starts with a Sim config, and only a non-Sim interface with flag false replaces it.
// Since is_sim() looks at the config, that replacement is what selects orvane_update for later
// messages.
OpticalDensityProbe OpticalDensityProbe::make(std::size_t size, common::interface::Interface interface, bool flag) {
  auto r = Record::with_channels(common::device::DeviceBase::from_type("optical_density"), size, Sim{});
  if (interface == common::interface::Interface::Sim) {
    for (auto& l : r.live) l = Live::sim_defaults();
  } else if (!flag) {
    r.base.interface = interface;
    r.config = cfg::new_orvane(common::interface::OrvaneProtocol::V1, size);
  }
  return OpticalDensityProbe(std::move(r));
}

DeviceResult<ActionResponse> OpticalDensityProbe::handle_action(const Json& v, std::uint8_t) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  switch (*code) {
    case act::codes::UpdateRecord: {
      auto a = ORV_TRY(read<act::UpdateRecordCommand>(v));
      // An action without a record value switches nothing and still succeeds.
      if (a.record) update_recordable(*a.record);
      return ActionResponse{std::nullopt, true};
    }
    case act::codes::SetConfig: {
      if (is_sim()) {
        auto a = ORV_TRY(read<act::set_config::Form9>(v));
        // Taken before the call, which can change the channel count, so that only added channels
        // receive the defaults. Growing from 2 to 4 seeds channels 2 and 3; shrinking seeds none.
        const std::size_t before = device.live.size();
        device.handle_sim_set_config_action(a.command.base);
        for (std::size_t i = before; i < device.live.size(); ++i) device.live[i] = Live::sim_defaults();
        return ActionResponse{std::nullopt, true};
      }
      auto a = ORV_TRY(read<act::set_config::Form1>(v));
      // The new calibration is not stored here. The action only becomes an outgoing message, and
      // the config changes when orvane_update receives a message with the same command id.
      const auto record = ORV_TRY(act::od_calibration::to_optical_density_set_config(a.command));
      auto m = ORV_TRY(
          frame(device.base, a.device_id, proto::types::optical_density::orvane::set_config::kCommandId, record));
      return ActionResponse::from(std::move(m));
    }
    case act::codes::SetSimParams: {
      auto a = ORV_TRY(read<act::sim_params::SetSimParamsPayload>(v));
      // Checked after the payload is read, so a malformed payload gives the read error even on a
      // probe that is not simulated.
      if (!is_sim()) return orv_util::err(invalid_action(v));
      // Parameters that set_sim_params skips are not reported back: the action succeeds even if
      // none applied.
      set_sim_params(orv_param::into_sim_params(a.command));
      return ActionResponse{};
    }
    default: return orv_util::err(invalid_action(v));
  }
}

}  // namespace orv_devices::optical_density

namespace orv_devices::actions::optical_density {

orv_util::Result<Action, common::error::Error> read_action(
    const ::orv_devices::optical_density::OpticalDensityProbe& probe, const common::json::Json& v) {
  using ::orv_devices::detail::invalid_action;
  using ::orv_devices::detail::read;
  const auto code = ::orv_devices::detail::action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  switch (*code) {
    case act::codes::UpdateRecord:
      // The index names the alternative outright instead of leaving it to conversion, so it must
      // follow the order in Action: 0 SetConfig, 1 SimParams, 2 Record.
      return Action(std::in_place_index<2>, ORV_TRY(read<act::UpdateRecordCommand>(v)).record);
    case act::codes::SetSimParams:
      return Action(std::in_place_index<1>, ORV_TRY(read<act::sim_params::SetSimParamsPayload>(v)).command);
    case act::codes::SetConfig:
      if (probe.is_sim()) return Action(SetConfig(ORV_TRY(read<act::set_config::Form9>(v)).command));
      return Action(SetConfig(ORV_TRY(read<act::set_config::Form1>(v)).command));
    default: return orv_util::err(invalid_action(v));
  }
}

std::string debug(const Action& a) {
  // Indexed by a.index(), so the order must match the alternatives of Action.
  static constexpr std::string_view names[] = {"SetConfig", "SetSimParams", "UpdateRecord"};
  // The JSON object has the variant name as its single key, so its first value is the payload.
  const auto tagged = ::orv_devices::actions::to_json(a);
  return std::string(names[a.index()]) + "(" + common::json::dump(tagged.begin().value()) + ")";
}

}  // namespace orv_devices::actions::optical_density

namespace orv_devices::optical_density {

DeviceResult<ActionResponse> OpticalDensityProbe::update(const common::interface::InterfaceMessage& m) {
  if (!is_sim()) return orvane_update(device, m);
  const auto now = tick_of(m);
  // A message that yields no tick leaves the simulation as it was.
  if (!now) return ActionResponse{};
  auto& rng = sim::thread_rng();
  // Each quantity follows its own signal, so a simulated od is not derived from the simulated
  // transmitted count. An empty reading is skipped and stays empty until set_sim_params gives it a
  // value.
  for (std::size_t i = 0; i < device.live.size() && i < device.emulated.size(); ++i)
    for (const auto& q : kQuantities)
      if (auto& value = device.live[i].*q.value) (device.emulated[i].*q.signal).update(*value, *now, rng);
  return ActionResponse{};
}

orv_types::recordable::types::RecordableStream OpticalDensityProbe::to_recordable_stream(std::int64_t now) {
  // One entry per live channel keeps the position in the stream equal to the channel number. A
  // quantity without a reading leaves its field at the default, and its recorder is not updated.
  std::vector<Entry> entries(device.live.size());
  for (std::size_t i = 0; i < device.live.size() && i < device.recorded.size(); ++i)
    for (const auto& q : kQuantities)
      if (const auto& value = device.live[i].*q.value)
        entries[i].*q.out = (device.recorded[i].*q.record).update(now, *value);
  return orv_types::recordable::types::optical_density::Stream{std::move(entries)};
}

// Recording state is held per channel and quantity, but this switches all of them together.
void OpticalDensityProbe::update_recordable(bool record) {
  for (auto& r : device.recorded)
    for (const auto& q : kQuantities) (r.*q.record).record = record;
}

std::optional<Json> OpticalDensityProbe::get_sim_params() const {
  if (!is_sim()) return std::nullopt;
  Json out = Json::array();
  for (std::size_t i = 0; i < device.live.size(); ++i) {
    const std::string head = "Probe " + std::to_string(i);
    // A channel without an emulated counterpart is listed with default signals, so each live
    // channel gives 12 parameters. The transmitted reading of channel 1 gets the label "Probe 1 Tx
    // (counts)" and the key "tx_value".
    const Emulated e = i < device.emulated.size() ? device.emulated[i] : Emulated{};
    for (const auto& q : kQuantities) {
      const auto& s = e.*q.signal;
      const std::string key(q.key);
      out.push_back(sim_param(head + std::string(q.value_label), key + "_value", i, widened(device.live[i].*q.value)));
      out.push_back(sim_param(head + std::string(q.roc_label), key + "_roc", i, float_or_zero(s.roc)));
      out.push_back(sim_param(head + std::string(q.noise_label), key + "_noise", i, float_or_zero(s.noise)));
    }
  }
  return out;
}

// Unusable parameters are skipped one at a time and the rest still apply. The result is empty in
// every case, so it does not tell whether anything changed.
std::optional<Json> OpticalDensityProbe::set_sim_params(std::vector<orv_param::SimParam> params) {
  if (!is_sim()) return std::nullopt;
  for (const auto& p : params) {
    if (!p.index || !p.value.is_number()) continue;
    const std::uint64_t i = *p.index;
    if (i >= device.live.size() || i >= device.emulated.size()) continue;
    const std::string_view key = p.key;
    // Splits at the last underscore: "od_roc" gives the name "od" and the part "roc", the reverse
    // of how get_sim_params builds its keys.
    const auto sep = key.rfind('_');
    if (sep == std::string_view::npos) continue;
    const std::string_view name = key.substr(0, sep), part = key.substr(sep + 1);
    const Quantity* q = nullptr;
    for (const auto& c : kQuantities)
      if (c.key == name) q = &c;
    if (!q) continue;
    const auto read = common::json::from_value<float>(p.value);
    if (!read) continue;  // not a finite f32
    const float f = *read;
    auto& signal = device.emulated[i].*q->signal;
    // Setting a value also fills an empty reading, which update then starts to simulate. A part
    // other than these three changes nothing.
    if (part == "value")
      device.live[i].*q->value = f;
    else if (part == "roc")
      signal.roc = f;
    else if (part == "noise")
      signal.noise = f;
  }
  return std::nullopt;
}

std::optional<double> OpticalDensityProbe::get_live(const orv_types::pid::accessor::Accessor& a, std::size_t i) const {
  if (a.quantity != orv_types::pid::accessor::Quantity::OpticalDensity || i >= device.live.size()) return std::nullopt;
  // A missing unit counts as 0, which selects od; 4 and above have no row in the table.
  const std::uint8_t u = a.units.value_or(0);
  if (u >= kQuantities.size()) return std::nullopt;
  const auto& v = device.live[i].*kQuantities[u].value;
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

}  // namespace orv_devices::optical_density

namespace orv_devices::registration {

void register_optical_density() {
  // The same string is returned by tag_name() and passed to from_type in make, so the three have
  // to change together.
  orv_types::device::register_device_t_model<optical_density::OpticalDensityProbe>("optical_density");
}

std::unique_ptr<Device> build_optical_density(const AddDeviceMessage& msg) {
  const std::size_t n = msg.mapping.size;
  const auto i = msg.interface;
  const bool other = msg.mapping.sub_kind != 0;
  return std::make_unique<optical_density::OpticalDensityProbe>(
      optical_density::OpticalDensityProbe::make(n, i, other));
}

}  // namespace orv_devices::registration
