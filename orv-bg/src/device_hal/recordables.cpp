/*
 * Writes recorded values into per-device, per-name time series under the list's write lock. Device
 * updates come in two shapes: flat samples, which are stored directly, and JSON objects, whose
 * fields pass through sample_time first. The lock is taken anew for each device entry but held
 * once for a whole batch of user values.
 */
#include "orv_bg/device_hal/recordables.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "common/json/json.hpp"

namespace orv_bg::device_hal::recordables {

namespace {

// The timestamp of a [time, value, ...] sample that fits a signed 64-bit value.
std::optional<std::int64_t> sample_time(const common::json::Json& v) {
  if (!v.is_array() || v.size() < 2 || !v[0].is_number_integer()) return std::nullopt;
  // An unsigned value above the signed maximum would turn into a negative time when cast:
  // 9223372036854775807 passes, 9223372036854775808 is rejected.
  if (v[0].is_number_unsigned()) {
    const auto u = v[0].get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v[0].get<std::int64_t>();
}

}  // namespace

std::size_t store_device_values(const orv_param::StoredDeviceParamsList& list,
                                const orv_events::events::messages::DeviceRecordableUpdatedMessage& m) {
  std::size_t not_objects = 0;
  for (const auto& [id, entry] : m.data) {
    if (const auto* samples = entry.samples()) {
      // Flat samples: every one is valid, the keys already ascend.
      auto guard = list.write();
      auto& device = (*guard)[id];
      for (const auto& s : *samples) device[std::string(s.name())][s.time] = s.value();
      continue;
    }
    const auto& value = *entry.json();
    if (!value.is_object()) {
      ++not_objects;
      continue;
    }
    std::vector<std::string> names;
    for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
    // Collecting and sorting happen before the lock is taken, which keeps the locked part short.
    std::sort(names.begin(), names.end());
    auto guard = list.write();
    auto& device = (*guard)[id];
    for (const auto& name : names) {
      const auto& sample = value.at(name);
      const auto t = sample_time(sample);
      auto& series = device[name];  // a new name gets a series either way
      if (t) series[*t] = sample[1];
    }
  }
  return not_objects;
}

void store_user_values(const orv_param::StoredParamsList& list, const std::vector<orv_param::Param>& data,
                       std::int64_t now) {
  auto guard = list.write();
  // Two parameters of one name without a time both land on `now`, so the later one in `data`
  // remains.
  for (const auto& p : data) (*guard)[p.n][p.t.value_or(now)] = p.v;
}

}  // namespace orv_bg::device_hal::recordables
