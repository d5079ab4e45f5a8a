#pragma once
// Simulation-parameter change of a SetSimParams action.

#include <optional>
#include <vector>

namespace common::action::sim_params {

// One channel's change (value, roc, noise), written as a three-element array;
// an absent element leaves that parameter alone.
struct SetSimParamCommandT {
  std::optional<float> value;
  std::optional<float> roc;
  std::optional<float> noise;
  bool operator==(const SetSimParamCommandT&) const = default;
};

// Named-field twin of the tuple form.
struct SetSimParamCommand {
  std::optional<float> value;
  std::optional<float> roc;
  std::optional<float> noise;
  bool operator==(const SetSimParamCommand&) const = default;
};

// The SetSimParams payload: entry i addresses channel i.
using SetSimParamsPayload = std::vector<std::optional<SetSimParamCommandT>>;

}  // namespace common::action::sim_params

#include "common/json/error.hpp"
#include "common/json/record.hpp"
#include "orv_util/result.hpp"

// [value, roc, noise]: exactly three elements, each null or a number.
template <>
struct common::json::Codec<common::action::sim_params::SetSimParamCommandT> {
  static orv_util::Result<common::action::sim_params::SetSimParamCommandT, Error> read(const Json& v);
  static Json write(const common::action::sim_params::SetSimParamCommandT& c);
};

template <>
struct common::json::Record<common::action::sim_params::SetSimParamCommand> {
  using T = common::action::sim_params::SetSimParamCommand;
  static constexpr std::string_view name = "SetSimParamCommand";
  static constexpr auto fields = std::make_tuple(field("value", &T::value), field("roc", &T::roc),
                                                 field("noise", &T::noise));
};
