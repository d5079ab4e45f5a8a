/*
 * Writes the resume offer text, refuses converted numbers that are not finite and builds the Start
 * action that the resume code in common.hpp returns.
 */
#include "common.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace orv_devices::pump::detail {

namespace {
std::string shortest(float f) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  // to_chars writes no terminator, so the string is cut at the end pointer it returns.
  return std::string(buf, r.ptr);
}
std::string fixed4(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}
}  // namespace

std::string offer_text(const Resume& r) {
  if (!r.resumable) return "No action.";
  std::string s = std::string("Resume ") + (r.mode == 1 ? "finite " : "continuous ") + std::string(r.status_word) +
                  " operation at " + shortest(r.rate) + " " + std::string(r.unit) + "/min";
  // Only a finite run has a remaining volume to name; a continuous one ends after the rate.
  if (r.mode == 1) s += " for " + fixed4(r.remaining_text) + " " + std::string(r.unit);
  return s + ".";
}

orv_util::Result<float, Error> finite_converted(float converted, float given) {
  if (std::isfinite(converted)) return converted;
  // The message quotes the value as given, since the converted one is infinite or NaN: 3e38 rpm at
  // 0.5 revolutions per mL would be 6e38, past the f32 range.
  const auto e = common::json::Error::invalid_value(common::json::describe(Json(common::json::float_shortest(given))),
                                                    "a finite f32");
  return orv_util::err(invalid_action(e.message));
}

std::vector<Json> start_action(std::uint8_t device_id, const common::action::pump::start::ActionCommand& list) {
  common::action::Action<common::action::pump::start::ActionCommand> a;
  a.device_id = device_id;
  a.action = common::action::codes::Start;
  a.command = list;
  Json v = common::action::to_json(a);
  if (v.is_discarded()) return {};
  return {std::move(v)};
}

}  // namespace orv_devices::pump::detail
