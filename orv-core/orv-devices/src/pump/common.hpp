#pragma once
// Helpers shared by the pump models: per-channel list walking, start-parameter
// errors, emergency stop and the resume offer.

#include <functional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "../detail.hpp"
#include "common/action/command.hpp"
#include "common/error/from.hpp"
#include "orv_protocol/device/pump.hpp"
#include "orv_types/recipe/recipe.hpp"

namespace orv_devices::pump::detail {

using namespace orv_devices::detail;
using Status = orv_util::Status<Error>;
using StartCommand = orv_protocol::command::pump::start::Command;

// Walks a per-channel list: the entry at index `count` fails with "Invalid
// Index" before it is looked at; absent entries are skipped.
template <class C, class F>
Status each_entry(std::size_t count, const std::vector<std::optional<C>>& entries, F&& f) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i >= count) return orv_util::err(invalid_index(count));
    if (!entries[i]) continue;
    Status r = f(i, *entries[i]);
    if (!r) return r;
  }
  return orv_util::Ok{};
}

// Walks a per-channel list like `each_entry`, converting each present entry
// with `convert(i, entry)` (a Result) and storing the value with `set(i, value)`.
// `whole` (actions) converts every entry before the first is set, so a failure
// changes nothing; otherwise (device echoes) entries before a failing one stay set.
template <class C, class Convert, class Set>
Status each_converted(std::size_t count, const std::vector<std::optional<C>>& entries, bool whole, Convert&& convert,
                      Set&& set) {
  using V = typename std::invoke_result_t<Convert&, std::size_t, const C&>::value_type;
  if (!whole) {
    return each_entry(count, entries, [&](std::size_t i, const C& c) -> Status {
      set(i, ORV_TRY(convert(i, c)));
      return orv_util::Ok{};
    });
  }
  std::vector<std::optional<V>> values(entries.size());
  Status checked = each_entry(count, entries, [&](std::size_t i, const C& c) -> Status {
    values[i] = ORV_TRY(convert(i, c));
    return orv_util::Ok{};
  });
  if (!checked) return checked;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i]) set(i, std::move(*values[i]));
  return orv_util::Ok{};
}

// A list longer than the channel count fails.
template <class C>
Status fits(std::size_t count, const std::vector<std::optional<C>>& entries) {
  if (entries.size() > count) return orv_util::err(invalid_index(count));
  return orv_util::Ok{};
}

// Stop list: a simulated pump clears the rate and status of each channel whose
// entry says stop; a hardware pump only checks the length. `whole`: the length
// is checked before any channel stops.
template <class D, class R>
Status stop_channels(D& d, bool sim, R D::Live::*rate, const common::action::pump::stop::ActionCommand& list,
                     bool whole) {
  if (!sim || whole) {
    Status r = fits(d.size(), list.commands);
    if (!r || !sim) return r;
  }
  return each_entry(d.size(), list.commands, [&](std::size_t i, const auto& c) -> Status {
    if (c.flag == 1) {
      d.live[i].*rate = 0;
      d.live[i].status = 0;
    }
    return orv_util::Ok{};
  });
}

// Change-speed list: each present entry's rate, converted by
// `convert(channel, entry)` (a Result), becomes the channel's rate.
template <class D, class R, class F>
Status change_speed(D& d, R D::Live::*rate, const common::action::pump::change_speed::ActionCommand& list, bool whole,
                    F&& convert) {
  return each_converted(d.size(), list.commands, whole, convert,
                        [&](std::size_t i, R value) { d.live[i].*rate = value; });
}

// One start entry converted: what the channel takes.
template <class T>
struct StartValues {
  std::uint8_t mode = 0;
  std::uint8_t status = 0;
  float rate = 0;
  std::optional<T> target;  // finite runs
};

// Start list: each present entry, converted by `convert(channel, entry)` (a
// Result of StartValues), sets the channel's mode and, for a finite run, its
// target; a simulated pump also takes the rate and the direction and restarts
// its count with `restart(emulated part)`. `whole` as for each_converted.
template <class D, class R, class T, class Convert, class Restart>
Status start_channels(D& d, bool sim, R D::Live::*rate, T D::Live::*target,
                      const common::action::pump::start::ActionCommand& list, bool whole, Convert&& convert,
                      Restart&& restart) {
  return each_converted(d.size(), list.commands, whole, convert, [&](std::size_t i, const StartValues<T>& v) {
    auto& l = d.live[i];
    l.mode = v.mode;
    if (v.target) l.*target = *v.target;
    if (sim) {
      l.*rate = v.rate;
      l.status = v.status;
      restart(d.emulated[i]);
    }
  });
}

// A hardware change-speed list, cut to the channel count when sent: each
// present entry below the count must convert, or the action is refused.
template <class F>
Status check_speeds(std::size_t count, const common::action::pump::change_speed::ActionCommand& list, F&& convert) {
  for (std::size_t i = 0; i < list.commands.size() && i < count; ++i)
    if (list.commands[i]) (void)ORV_TRY(convert(i, *list.commands[i]));
  return orv_util::Ok{};
}

inline Error pump_error(orv_protocol::device::pump::Error e) {
  return common::error::from_protocol_device(orv_protocol::device::Error(e));
}

// A converted rate or volume: `converted` when it is finite, else the refusal
// "invalid value: floating point `<given>`, expected a finite f32".
orv_util::Result<float, Error> finite_converted(float converted, float given);

// The running state of one copied channel for the resume offer and actions.
struct Resume {
  bool resumable = false;  // status 1 or 2 and mode 0 or 1
  std::string_view status_word;
  std::uint8_t status = 0;
  std::uint8_t mode = 0;
  float rate = 0;
  std::uint8_t rate_units = 0;
  float remaining = 0;        // finite runs, in the resume's finite units
  double remaining_text = 0;  // what the offer writes
  std::uint8_t finite_units = 0;
  std::string_view unit;  // "mL" or "uL"
};

// "Resume finite clockwise operation at 10 mL/min for 2.5000 mL." or "No action."
std::string offer_text(const Resume& r);

// {"device_id", "action": 3, "record": null, "command"} as a one-value list;
// empty when it cannot be written.
std::vector<Json> start_action(std::uint8_t device_id, const common::action::pump::start::ActionCommand& list);

// Stores the first copy of the live list; a simulation user's channels stop.
template <class D, class R>
void estop(D& d, R D::Live::*rate) {
  if (!d.cached) d.set_cache();
  if (d.base.user_id.is_lab()) return;
  for (auto& l : d.live) {
    l.*rate = 0;
    l.status = 0;
  }
}

// The offer over the current channels; a channel without a copied entry
// offers nothing.
template <class D>
std::optional<orv_types::recipe::RecipeStatusPayloadMessage> offer(
    const D& d, const std::function<Resume(std::size_t, const typename D::Live&)>& resume) {
  if (!d.cached) return std::nullopt;
  orv_types::recipe::RecipeStatusPayloadMessage m;
  m.device_id = d.base.device_id;
  m.name = d.base.name;
  for (std::size_t i = 0; i < d.live.size(); ++i) {
    const std::string head = "Pump " + std::to_string(i) + ": ";
    if (i >= d.cached->live.size()) {
      m.messages.push_back(head + "No action.");
      m.actions.push_back(0);
      continue;
    }
    const Resume r = resume(i, d.cached->live[i]);
    m.messages.push_back(head + offer_text(r));
    m.actions.push_back(r.resumable ? 1 : 0);
  }
  return m;
}

// The Start action restarting the selected copied channels.
template <class D>
std::vector<Json> resume_actions(const D& d, const std::optional<std::vector<std::uint8_t>>& selected,
                                 const std::function<Resume(std::size_t, const typename D::Live&)>& resume) {
  if (!d.cached || !selected) return {};
  auto list = common::action::pump::start::ActionCommand::make(d.live.size());
  for (std::size_t i = 0; i < d.cached->live.size(); ++i) {
    if (i >= selected->size() || !(*selected)[i] || i >= list.commands.size()) continue;
    const Resume r = resume(i, d.cached->live[i]);
    if (r.mode > 1) continue;
    StartCommand c{r.mode, r.status, r.rate_units, r.rate, std::nullopt, std::nullopt};
    if (r.mode == 1) {
      c.finite_value = r.remaining;
      c.finite_units = r.finite_units;
    }
    list.commands[i] = c;
  }
  return start_action(d.base.device_id, list);
}

// Sets all switches of every channel's recorded quantities.
template <class R, class... Q>
void set_records(std::vector<R>& recorded, bool flag, Q R::*... q) {
  for (auto& r : recorded) (((r.*q).record = flag), ...);
}

}  // namespace orv_devices::pump::detail
