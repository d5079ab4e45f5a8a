/*
 * Makes single samples and turns a recorded entry into JSON: an entry made of samples becomes an
 * object from sample name to a [time, value] pair, and one that holds a JSON value returns it as
 * it stands.
 */
#include "orv_events/recorded.hpp"

#include <algorithm>
#include <cmath>

namespace orv_events::events::messages {

namespace {
std::array<char, 8> key_of(std::string_view key) {
  std::array<char, 8> out{};
  // At most seven bytes are copied into the zeroed array, so the key stays zero-terminated.
  // "temperature" becomes "tempera", and keys that share their first seven bytes become equal.
  std::copy_n(key.data(), std::min(key.size(), out.size() - 1), out.begin());
  return out;
}
}  // namespace

RecordedSample RecordedSample::of_unsigned(std::string_view key, std::int64_t time, std::uint64_t v) {
  RecordedSample s;
  s.key = key_of(key);
  s.time = time;
  s.kind = Kind::Unsigned;
  s.unsigned_value = v;
  return s;
}

RecordedSample RecordedSample::of_float(std::string_view key, std::int64_t time, double v) {
  RecordedSample s;
  s.key = key_of(key);
  s.time = time;
  // JSON has no NaN or infinity, so for these the kind keeps its default instead of becoming
  // Float.
  if (std::isfinite(v)) {
    s.kind = Kind::Float;
    s.float_value = v;
  }
  return s;
}

common::json::Json RecordedSample::value() const {
  switch (kind) {
    case Kind::Unsigned: return unsigned_value;
    case Kind::Float: return float_value;
    case Kind::Null: break;
  }
  return nullptr;
}

common::json::Json RecordedEntry::to_json() const {
  const auto* samples = this->samples();
  if (!samples) return std::get<common::json::Json>(v_);
  common::json::Json out(common::json::Json::value_t::object);
  auto& o = out.get_ref<common::json::Json::object_t&>();
  o.reserve(samples->size());
  for (const auto& s : *samples) {
    common::json::Json pair(common::json::Json::value_t::array);
    auto& a = pair.get_ref<common::json::Json::array_t&>();
    a.reserve(2);
    a.emplace_back(s.time);
    a.emplace_back(s.value());
    o.emplace_back(std::string(s.name()), std::move(pair));
  }
  return out;
}

}  // namespace orv_events::events::messages
