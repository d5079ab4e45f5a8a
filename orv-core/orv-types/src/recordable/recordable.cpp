#include "orv_types/recordable/recordable.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/json/json.hpp"

#include "common/error/foreign.hpp"
#include "orv_types/recordable/error.hpp"
#include "orv_types/recordable/types.hpp"

namespace orv_types::recordable {

std::string RecordableType::debug() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Everytime>)
          return "Everytime";
        else if constexpr (std::is_same_v<K, EveryN>)
          return "EveryN(" + std::to_string(k.n) + ")";
        else if constexpr (std::is_same_v<K, Interval>)
          return "Interval(" + std::to_string(k.t) + ")";
        else
          return "OnChange";
      },
      v_);
}

namespace detail {
std::string type_name(std::uint8_t) { return "u8"; }
std::string type_name(std::uint16_t) { return "u16"; }
std::string type_name(std::uint32_t) { return "u32"; }
std::string type_name(float) { return "f32"; }
std::string type_name(double) { return "f64"; }
std::string value_debug(std::uint64_t v) { return std::to_string(v); }
std::string value_debug(double v) { return common::json::Json(v).dump(); }
}  // namespace detail

namespace error {
std::string Error::text() const {
  if (const auto* j = std::get_if<Json>(&v_)) return j->message;
  return "Generic Recordable Error";
}
std::string Error::debug() const {
  if (const auto* j = std::get_if<Json>(&v_)) return "Json(" + j->message + ")";
  return "Generic(" + common::error::quoted(std::get<Generic>(v_).text) + ")";
}
}  // namespace error

namespace types {
namespace {

template <class T>
common::json::Json sample_value(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

template <class S>
bool stream_has_data(const S& s) {
  for (const auto& e : s.entries) {
    bool any = false;
    e.fields([&](const char*, const auto& opt) { any = any || opt.has_value(); });
    if (any) return true;
  }
  return false;
}

// [time, value], built in place.
template <class T>
common::json::Json sample_json(const Sample<T>& sample) {
  common::json::Json out(common::json::Json::value_t::array);
  auto& a = out.get_ref<common::json::Json::array_t&>();
  a.reserve(2);
  a.emplace_back(sample.time);
  a.emplace_back(sample_value(sample.value));
  return out;
}

template <class S>
common::json::Json stream_json(const S& s) {
  // Keys in ascending byte order (each key is unique: a prefix of letters and
  // the channel). Most streams hold one sample, which needs no sorting.
  std::optional<std::pair<std::string, common::json::Json>> only;
  std::map<std::string, common::json::Json> sorted;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    s.entries[i].fields([&](const char* prefix, const auto& opt) {
      if (!opt) return;
      std::string key(prefix);
      key += std::to_string(i);
      if (!only)
        only.emplace(std::move(key), sample_json(*opt));
      else
        sorted.emplace(std::move(key), sample_json(*opt));
    });
  }
  common::json::Json out(common::json::Json::value_t::object);
  auto& o = out.get_ref<common::json::Json::object_t&>();
  if (only && sorted.empty()) {
    o.emplace_back(std::move(only->first), std::move(only->second));
    return out;
  }
  if (only) sorted.emplace(std::move(only->first), std::move(only->second));
  o.reserve(sorted.size());
  for (auto& [k, v] : sorted) o.emplace_back(k, std::move(v));
  return out;
}

}  // namespace

bool RecordableStream::has_data() const {
  return std::visit(
      [](const auto& s) -> bool {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, EmptyStream>)
          return false;
        else
          return stream_has_data(s);
      },
      v_);
}

orv_util::Result<common::json::Json, error::Error> RecordableStream::to_json() const {
  return std::visit(
      [](const auto& s) -> common::json::Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, EmptyStream>)
          return nullptr;
        else
          return stream_json(s);
      },
      v_);
}

}  // namespace types
}  // namespace orv_types::recordable
