/*
 * Keeps user parameters as single current values and stored parameters as histories keyed by time.
 * Each store method gets its map through read() or write() and works on it while that guard lives.
 * Device reports pass through read_report first, and only a fully valid one is merged into the
 * history of its device.
 */
#include "orv_param/param.hpp"

#include <array>
#include <limits>

namespace orv_param {
namespace {
// Indexed by the numeric Dtype value, so both orders must change together.
constexpr std::array<std::string_view, 4> kDtypeTexts{"bool", "float", "int", "string"};

// An object whose members are all [signed 64-bit time, value], else none.
std::optional<std::vector<std::pair<std::string, std::pair<std::int64_t, common::json::Json>>>> read_report(
    const common::json::Json& obj) {
  std::vector<std::pair<std::string, std::pair<std::int64_t, common::json::Json>>> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const auto& v = it.value();
    // One bad member rejects the whole report: {"x": [2000, 1.5], "z": 4} yields none because of
    // z, although x is valid.
    if (!v.is_array() || v.size() != 2) return std::nullopt;
    std::int64_t t = 0;
    if (v[0].is_number_integer()) {
      t = v[0].get<std::int64_t>();
    } else if (v[0].is_number_unsigned() &&
               v[0].get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      t = static_cast<std::int64_t>(v[0].get<std::uint64_t>());
    } else {
      return std::nullopt;
    }
    out.emplace_back(it.key(), std::make_pair(t, v[1]));
  }
  return out;
}

}  // namespace

Param Param::make(std::optional<std::string_view> name, std::optional<common::json::Json> value,
                  std::optional<std::string_view> d) {
  return Param{std::string(name.value_or("")), std::string(d.value_or("")),
               value ? std::move(*value) : common::json::Json(), std::nullopt};
}

std::string_view to_str(Dtype d) {
  const auto i = static_cast<std::size_t>(d);
  return i < kDtypeTexts.size() ? kDtypeTexts[i] : "";
}

std::optional<Param> create_param(std::string_view dtype, std::string_view name, common::json::Json value) {
  if (dtype != "float" && dtype != "int") return std::nullopt;
  return Param{std::string(name), std::string(dtype), std::move(value), std::nullopt};
}

void ParamsList::clear() { write()->clear(); }

void ParamsList::create_or_update_user_params(std::vector<Param> params) {
  auto map = write();
  for (auto& p : params) {
    auto it = map->find(p.n);
    if (it != map->end()) {
      // Only the value changes; an int 3 updated by a float 4 stays "int" with value 4.
      it->second.v = std::move(p.v);
    } else {
      // The key is a separate copy because make still reads p.n for the entry itself.
      std::string key = p.n;
      map->emplace(std::move(key), Param::make(p.n, std::move(p.v), p.d));
    }
  }
}

void ParamsList::live_into(std::string& out) const { common::json::to_text_into(out, *read()); }
common::json::Json StoredParamsList::to_json() const { return common::json::to_value(*read()); }
void StoredParamsList::clear() { write()->clear(); }
void StoredParamsList::clear_by_key(std::string_view name) {
  auto map = write();
  auto it = map->find(std::string(name));
  if (it != map->end()) map->erase(it);
}

common::json::Json StoredDeviceParamsList::to_json() const { return common::json::to_value(*read()); }
void StoredDeviceParamsList::clear() { write()->clear(); }
void StoredDeviceParamsList::clear_by_id(std::uint8_t device_id) { write()->erase(device_id); }

void StoredDeviceParamsList::update_from_response(std::vector<std::map<std::uint8_t, common::json::Json>> reports) {
  for (auto& report : reports) {
    for (auto& [id, value] : report) {
      bool known = false;
      {
        // The shared guard must end with this block, since waiting for the exclusive lock while
        // holding it would block forever.
        auto map = read();
        known = map->count(id) != 0;
      }
      // Done before the report is checked, so a device whose report is refused still shows up as
      // {}.
      if (!known) write()->try_emplace(id);
      if (!value.is_object()) continue;
      auto entries = read_report(value);
      if (!entries) continue;
      // A device entry cleared in between is created again.
      auto map = write();
      auto& dev = (*map)[id];
      // A repeated time replaces its value and other times stay: x at 2000 and then at 1000 keeps
      // both, sorted by time.
      for (auto& [name, tv] : *entries) dev[name][tv.first] = std::move(tv.second);
    }
  }
}

}  // namespace orv_param
