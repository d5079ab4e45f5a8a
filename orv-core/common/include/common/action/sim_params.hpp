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
