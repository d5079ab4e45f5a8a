/*
 * Turns the JSON of an optical density calibration form into a typed set-config command. An array
 * element belongs to the probe at its position, and its keys name a field and a point index, such
 * as "od[3]". The index is cut out of the key, the fields are grouped by index into points, and
 * the points go into that probe's set. A malformed key in an element that is read fails the whole
 * conversion.
 */
#include "common/action/od_calibration.hpp"

#include <map>
#include <string>

namespace common::action::od_calibration {

namespace {

using Point = od::config::OptionalCalibrationPoint;

// The index between the first "[" and the next "]" or "[" (or the end).
orv_util::Result<std::uint64_t, common::error::Error> read_index(std::string_view key) {
  const auto open = key.find('[');
  if (open == std::string_view::npos) return orv_util::err(common::error::Error::custom("Invalid key format"));
  // "tx[3]" leaves "3]" here and "3" after the next step; "tx[]" leaves nothing and is refused.
  auto rest = key.substr(open + 1);
  rest = rest.substr(0, rest.find_first_of("[]"));
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return orv_util::err(common::error::Error::custom("Invalid index format"));
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return orv_util::err(common::error::Error::custom("Invalid index format"));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so n * 10 + d cannot wrap: with d = 6 the largest n let through
    // is 1844674407370955160.
    if (n > (UINT64_MAX - d) / 10) return orv_util::err(common::error::Error::custom("Invalid index format"));
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

orv_util::Result<od::config::CalibrationPointUpdate, common::error::Error> convert_to_calibration_point_update(
    const std::vector<common::json::Json>& elements) {
  od::config::CalibrationPointUpdate out;
  for (size_t probe = 0; probe < elements.size() && probe < 3; ++probe) {
    const auto& obj = elements[probe];
    // A skipped element still uses up its position, so later elements keep their probe number.
    if (!obj.is_object()) continue;
    // Keys in byte order, whatever order the object keeps.
    std::map<std::string, const common::json::Json*> keys;
    // The order also settles duplicates: "od[01]" and "od[1]" both mean index 1, and "od[1]" sorts
    // last, so its value stands.
    for (auto it = obj.begin(); it != obj.end(); ++it) keys[it.key()] = &it.value();
    std::map<std::uint64_t, Point> points;
    for (const auto& [key, value] : keys) {
      auto index = read_index(key);
      if (!index) return orv_util::err(std::move(index).error());
      Point& p = points[*index];
      std::optional<float>* field = nullptr;
      if (key.find("tx") != std::string::npos)
        field = &p.tx;
      else if (key.find("od") != std::string::npos)
        field = &p.od;
      else if (key.find("mcfarland") != std::string::npos)
        field = &p.mcfarland;
      else
        return orv_util::err(common::error::Error::custom("Unexpected key"));
      if (value->is_number()) {
        auto f = common::json::from_value<float>(*value);
        if (!f) return orv_util::err(common::error::Error::json(f.error().message));
        *field = *f;
      } else {
        // null or another non-number empties the field, but the point already exists and is still
        // written to the set.
        field->reset();
      }
    }
    // Indexes of 5 and above have been checked like the others, but are dropped here because a set
    // takes points 0 to 4.
    for (const auto& [index, p] : points)
      if (index < 5) out.sets[probe][index] = p;
  }
  return out;
}

orv_util::Result<od::set_config::Commands, common::error::Error> to_optical_density_set_config(
    const set_config::Form1& payload) {
  od::set_config::Commands c;
  if (payload.base.name) c.name = orv_protocol::Text<32>::from(*payload.base.name);
  // Without an array, point_update stays unset.
  if (payload.config.is_array()) {
    std::vector<common::json::Json> elements(payload.config.begin(), payload.config.end());
    c.point_update = ORV_TRY(convert_to_calibration_point_update(elements));
  }
  return c;
}

}  // namespace common::action::od_calibration
