/*
 * Turns the optional value, roc and noise settings of a list of channels into flat SimParam
 * records, whose key text comes from to_str, and gives the JSON layer the member list it needs to
 * read and write them.
 */
#pragma once
// Adjustable simulation numbers of device channels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"

#include "common/action/sim_params.hpp"

namespace orv_param {

enum class SimParamKey : std::uint8_t { Value = 0, Roc = 1, Noise = 2 };

std::string_view to_str(SimParamKey k);
inline bool operator==(SimParamKey k, std::string_view text) { return to_str(k) == text; }

struct SimParam {
  std::optional<std::string> display;
  std::string key;
  // Position in the command list, counted from 0 with empty slots included.
  std::optional<std::uint64_t> index;
  common::json::Json value;
  std::string dtype;
  bool operator==(const SimParam&) const = default;
};

// One entry per present member, by channel and then value, roc, noise.
std::vector<SimParam> into_sim_params(const common::action::sim_params::SetSimParamsPayload& commands);

}  // namespace orv_param

template <>
struct common::json::Record<orv_param::SimParam> {
  using T = orv_param::SimParam;
  static constexpr std::string_view name = "SimParam";
  // Members are written in this order; without object_only, an array is measured against the 5
  // elements instead of being refused as a sequence.
  static constexpr auto fields = std::make_tuple(field("display", &T::display), field("key", &T::key),
                                                 field("index", &T::index), field("value", &T::value),
                                                 field("dtype", &T::dtype));
};
