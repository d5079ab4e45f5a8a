/*
 * Walks the channel list in order and emits one record for each setting that is present, with the
 * channel's position as its index.
 */
#include "orv_param/sim_param.hpp"

#include <cmath>

namespace orv_param {

std::string_view to_str(SimParamKey k) {
  switch (k) {
    case SimParamKey::Value: return "value";
    case SimParamKey::Roc: return "roc";
    case SimParamKey::Noise: return "noise";
  }
  return "";
}

std::vector<SimParam> into_sim_params(const common::action::sim_params::SetSimParamsPayload& commands) {
  std::vector<SimParam> out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& c = commands[i];
    // Empty slots still count in i, so a command after an empty slot 1 keeps index 2.
    if (!c) continue;
    auto add = [&](SimParamKey k, const std::optional<float>& v) {
      if (!v) return;
      // NaN and infinity become null, as JSON has no number for them; 0.1f widens to
      // 0.10000000149011612.
      common::json::Json value = std::isfinite(*v) ? common::json::Json(static_cast<double>(*v)) : common::json::Json();
      out.push_back(SimParam{std::nullopt, std::string(to_str(k)), i, std::move(value), "float"});
    };
    add(SimParamKey::Value, c->value);
    add(SimParamKey::Roc, c->roc);
    add(SimParamKey::Noise, c->noise);
  }
  return out;
}

}  // namespace orv_param
