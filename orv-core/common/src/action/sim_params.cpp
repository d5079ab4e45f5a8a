/*
 * Reads and writes a simulation parameter command as a JSON array of exactly three entries in the
 * order value, roc, noise, where null stands for an absent one.
 */
#include "common/action/sim_params.hpp"

#include <cmath>

#include "common/json/json.hpp"

namespace common::json {

using common::action::sim_params::SetSimParamCommandT;

orv_util::Result<SetSimParamCommandT, Error> Codec<SetSimParamCommandT>::read(const Json& v) {
  constexpr std::string_view expecting = "tuple struct SetSimParamCommandT with 3 elements";
  if (!v.is_array()) return orv_util::err(Error::invalid_type(describe(v), "tuple struct SetSimParamCommandT"));
  SetSimParamCommandT out;
  std::optional<float>* slots[3] = {&out.value, &out.roc, &out.noise};
  for (std::size_t i = 0; i < 3; ++i) {
    // Tested inside the loop, so a bad early entry is reported before a missing later one; [1.0,
    // null] fails here at i = 2 with length 2.
    if (i >= v.size()) return orv_util::err(Error::invalid_length(v.size(), expecting));
    auto r = Codec<std::optional<float>>::read(v[i]);
    if (!r) return orv_util::err(std::move(r).error());
    *slots[i] = *r;
  }
  if (v.size() > 3) return orv_util::err(Error::invalid_length(v.size(), "fewer elements in array"));
  return out;
}

Json Codec<SetSimParamCommandT>::write(const SetSimParamCommandT& c) {
  Json out = Json::array();
  for (const auto* s : {&c.value, &c.roc, &c.noise}) {
    // JSON has no NaN or infinity, so these are written as null, just like an absent value.
    if (*s && std::isfinite(**s))
      out.push_back(static_cast<double>(**s));
    else
      out.push_back(nullptr);
  }
  return out;
}

}  // namespace common::json
