#pragma once
// Helpers shared by the device models: errors, frames, action codes, the
// simulated-sensor steps and simulation-parameter lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/action/action.hpp"
#include "common/error/error.hpp"
#include "common/interface/message.hpp"
#include "common/json/json.hpp"
#include "orv_devices/sim.hpp"
#include "orv_param/sim_param.hpp"
#include "orv_protocol/codec.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "orv_protocol/protocol/v1.hpp"
#include "orv_types/device/action_response.hpp"
#include "orv_types/recordable/recordable.hpp"

namespace orv_devices::detail {

using common::error::Error;
using common::json::Json;
using orv_types::device::ActionResponse;
template <class T>
using Result = orv_util::Result<T, Error>;

// What reading a reply frame gives besides the response.
struct Reply {
  ActionResponse response;
  std::optional<std::uint16_t> command;
};

inline Error invalid_index(std::uint64_t n) { return Error(common::device::error::Error::invalid_index(n)); }
inline Error invalid_config() { return Error(common::device::error::Error::invalid_config()); }
inline Error invalid_action(std::string text) {
  return Error(common::action::error::Error::invalid_action(std::move(text)));
}
// The action error quoting the whole JSON value.
inline Error invalid_action(const Json& v) { return invalid_action(common::json::dump(v)); }
Error protocol(const orv_protocol::error::Error& e);

// "action" as an unsigned integer.
std::optional<std::uint64_t> action_code(const Json& v);

// Reads the envelope with payload T, failures as the shared error.
template <class T>
Result<common::action::Action<T>> read(const Json& v) {
  return common::action::to_action<T>(v);
}

// One frame for the device's link: the record encoded, framed to `device_id`.
template <class T>
Result<common::interface::InterfaceMessage> frame(const common::device::DeviceBase& base, std::uint8_t device_id,
                                                  std::uint16_t command, const T& record) {
  auto payload = orv_protocol::encode_payload(record);
  if (!payload) return orv_util::err(protocol(payload.error()));
  auto data = std::move(*payload).to_v1_protocol(device_id, command);
  if (!data) return orv_util::err(protocol(data.error()));
  return common::interface::InterfaceMessage::from(base, *data);
}

// The frame carried by a message; Sim and Virtual carry an empty one.
Result<orv_protocol::protocol::v1::CommandV1> parse(const common::interface::InterfaceMessage& m);

template <class T>
Result<T> decode(const orv_protocol::protocol::v1::CommandV1& cmd) {
  auto r = orv_protocol::protocol::v1::decode_payload<T>(cmd);
  if (!r) return orv_util::err(protocol(r.error()));
  return std::move(r).value();
}

// The tick instant of a Sim message.
std::optional<sim::Instant> tick_of(const common::interface::InterfaceMessage& m);

// Steps every channel that has a reading.
template <class L, class E>
void step(std::vector<L>& live, std::vector<E>& emulated, std::optional<float> L::*reading, sim::Instant now) {
  auto& rng = sim::thread_rng();
  for (std::size_t i = 0; i < live.size() && i < emulated.size(); ++i) {
    auto& r = live[i].*reading;
    if (r) emulated[i].signal.update(*r, now, rng);
  }
}

// Labels "<prefix> <i> value (<unit>)", " ROC (<roc unit>)", " noise (<unit>)".
struct Labels {
  std::string_view prefix;
  std::string_view unit;
  std::string_view roc_unit;
};

Json sim_param(std::string display, std::string_view key, std::size_t index, Json value);
inline Json widened(const std::optional<float>& v) { return v ? Json(static_cast<double>(*v)) : Json(nullptr); }

template <class L, class E>
Json get_sim_params(const std::vector<L>& live, const std::vector<E>& emulated, std::optional<float> L::*reading,
                    const Labels& l) {
  Json out = Json::array();
  for (std::size_t i = 0; i < live.size(); ++i) {
    const std::string head = std::string(l.prefix) + " " + std::to_string(i);
    const sim::Signal* s = i < emulated.size() ? &emulated[i].signal : nullptr;
    const float roc = s && s->roc ? *s->roc : 0.0f;
    const float noise = s && s->noise ? *s->noise : 0.0f;
    out.push_back(sim_param(head + " value (" + std::string(l.unit) + ")", "value", i, widened(live[i].*reading)));
    out.push_back(sim_param(head + " ROC (" + std::string(l.roc_unit) + ")", "roc", i, widened(roc)));
    out.push_back(sim_param(head + " noise (" + std::string(l.unit) + ")", "noise", i, widened(noise)));
  }
  return out;
}

// Applies the records in order; records without index, with a non-numeric
// value or for a channel past the end are skipped.
template <class L, class E>
void set_sim_params(std::vector<L>& live, std::vector<E>& emulated, std::optional<float> L::*reading,
                    const std::vector<orv_param::SimParam>& params) {
  for (const auto& p : params) {
    if (!p.index || !p.value.is_number()) continue;
    const std::uint64_t i = *p.index;
    if (i >= live.size() || i >= emulated.size()) continue;
    const auto v = common::json::from_value<float>(p.value);
    if (!v) continue;
    if (p.key == "value")
      live[i].*reading = *v;
    else if (p.key == "roc")
      emulated[i].signal.roc = *v;
    else if (p.key == "noise")
      emulated[i].signal.noise = *v;
  }
}

// Puts the sample `s` of channel `i` into `entries`. The `n` entries are made
// at the first sample, so an update that records nothing allocates nothing
// (no entries and entries without samples stand for the same stream).
template <class Entry, class T>
void put_sample(std::vector<Entry>& entries, std::size_t n, std::size_t i,
                std::optional<orv_types::recordable::Sample<T>> Entry::*out,
                std::optional<orv_types::recordable::Sample<T>> s) {
  if (!s) return;
  if (entries.empty()) entries.resize(n);
  entries[i].*out = *s;
}

// Offers each present reading to its channel's recording state.
template <class Entry, class L, class R, class T>
std::vector<Entry> stream(const std::vector<L>& live, std::vector<R>& recorded, std::optional<T> L::*reading,
                          orv_types::recordable::Recordable<T> R::*rec,
                          std::optional<orv_types::recordable::Sample<T>> Entry::*out, std::int64_t now) {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < live.size() && i < recorded.size(); ++i) {
    const auto& v = live[i].*reading;
    if (v) put_sample(entries, live.size(), i, out, (recorded[i].*rec).update(now, *v));
  }
  return entries;
}

// Sets the switch of quantity `rec` of every channel.
template <class R, class T>
void set_record(std::vector<R>& recorded, orv_types::recordable::Recordable<T> R::*rec, bool flag) {
  for (auto& r : recorded) (r.*rec).record = flag;
}

}  // namespace orv_devices::detail

namespace orv_devices::detail {

// Tare-like per-channel flags: entry k equal to 1 zeroes channel k's reading;
// a list past the channel count fails with "Invalid Index" before any changes.
template <class L, class C>
Result<ActionResponse> zero_flagged(std::vector<L>& live, std::optional<float> L::*reading,
                                    const std::vector<std::optional<C>>& entries) {
  if (entries.size() > live.size()) return orv_util::err(invalid_index(live.size()));
  for (std::size_t k = 0; k < entries.size(); ++k)
    if (entries[k] && entries[k]->flag == 1) live[k].*reading = 0.0f;
  return ActionResponse{};
}

// A unit code the device cannot convert.
Error invalid_unit(std::uint8_t unit);

// The name of a set_config reply.
template <class D>
Result<Reply> name_reply(D& d, const orv_protocol::protocol::v1::CommandV1& cmd) {
  auto c = ORV_TRY(decode<orv_protocol::command::types::common::set_config::Commands>(cmd));
  if (c.name) d.base.name = c.name->str();
  return Reply{ActionResponse{std::nullopt, true}, cmd.markers.command};
}

// Status lists of (reading, unit): reading x factor(unit), absent when either is.
template <class D, class L, class Entry, class F>
Result<Reply> unit_status(D& d, const orv_protocol::protocol::v1::CommandV1& cmd, std::optional<float> L::*reading,
                          std::optional<float> Entry::*value, F factor) {
  auto s = ORV_TRY(decode<orv_protocol::command::ReportList<Entry>>(cmd));
  for (std::size_t k = 0; k < s.entries.size(); ++k) {
    if (k >= d.live.size()) return orv_util::err(invalid_index(d.live.size()));
    const auto& e = s.entries[k];
    if (e.*value && e.unit) {
      const auto f = factor(*e.unit);
      if (!f) return orv_util::err(invalid_unit(*e.unit));
      d.live[k].*reading = *(e.*value) * *f;
    } else {
      d.live[k].*reading = std::nullopt;
    }
  }
  return Reply{ActionResponse{}, cmd.markers.command};
}

}  // namespace orv_devices::detail

#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"

namespace orv_devices::detail {

// A model's record: `init` on every channel when simulated; the hardware
// configuration `hardware(n)` and the interface when not, unless `other`
// (a sub-type other than 0) keeps it simulated.
template <class Rec, class Init, class Hardware>
Rec sim_or_hardware(std::string_view type, std::size_t n, common::interface::Interface i, bool other, Init init,
                    Hardware hardware) {
  auto r = Rec::with_channels(common::device::DeviceBase::from_type(type), n);
  if (i == common::interface::Interface::Sim) {
    for (auto& l : r.live) init(l);
  } else if (!other) {
    r.base.interface = i;
    r.config = hardware(n);
  }
  return r;
}

// The action cases shared by the simulated sensors and valves: UpdateRecord,
// SetConfig (simulated: name and channel count, new channels through `init`;
// else the name-only set_config frame) and, with `sim_params`, SetSimParams.
// Nothing for other codes.
template <class M, class Init>
std::optional<Result<ActionResponse>> shared_action(M& m, const Json& v, std::uint64_t code, Init init,
                                                    bool sim_params) {
  namespace act = common::action;
  using R = Result<ActionResponse>;
  auto& d = m.device;
  switch (code) {
    case act::codes::UpdateRecord: {
      auto a = read<act::UpdateRecordCommand>(v);
      if (!a) return R(orv_util::err(std::move(a).error()));
      if (a->record) m.update_recordable(*a->record);
      return R(ActionResponse{std::nullopt, true});
    }
    case act::codes::SetConfig: {
      auto a = read<act::set_config::Form2>(v);
      if (!a) return R(orv_util::err(std::move(a).error()));
      if (m.is_sim()) {
        const std::size_t before = d.live.size();
        d.handle_sim_set_config_action(a->command.base);
        for (std::size_t i = before; i < d.live.size(); ++i) init(d.live[i]);
        return R(ActionResponse{std::nullopt, true});
      }
      auto f = frame(d.base, a->device_id, orv_protocol::command::types::common::set_config::kCommandId,
                     act::set_config::to_common_set_config(a->command));
      if (!f) return R(orv_util::err(std::move(f).error()));
      return R(ActionResponse::from(std::move(f).value()));
    }
    case act::codes::SetSimParams: {
      if (!sim_params) return std::nullopt;
      auto a = read<act::sim_params::SetSimParamsPayload>(v);
      if (!a) return R(orv_util::err(std::move(a).error()));
      if (!m.is_sim()) return R(orv_util::err(invalid_action(v)));
      m.set_sim_params(orv_param::into_sim_params(a->command));
      return R(ActionResponse{});
    }
    default: return std::nullopt;
  }
}

}  // namespace orv_devices::detail
