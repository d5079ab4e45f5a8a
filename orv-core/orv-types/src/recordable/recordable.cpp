/*
 * Converts typed recording streams into flat lists of named samples, and recordable types and
 * errors into text. A stream is a variant: each public method visits it, answers at once for an
 * empty stream, and otherwise hands the entries to a shared template. An entry's position in the
 * stream is its channel number, which becomes part of the sample's key. The JSON form and the
 * sample list come from the same builder, so they agree on keys and order.
 */
#include "orv_types/recordable/recordable.hpp"

#include <algorithm>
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
// Goes through the JSON writer, so a double prints here just as it does in a message.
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

// Stops at the first entry with a value in one of its fields and builds no samples, which makes it
// cheaper than testing samples() for emptiness.
template <class S>
bool stream_has_data(const S& s) {
  for (const auto& e : s.entries) {
    bool any = false;
    e.fields([&](const char*, const auto& opt) { any = any || opt.has_value(); });
    if (any) return true;
  }
  return false;
}

using orv_events::events::messages::RecordedSample;

// Widens every sample to one of two forms, double or 64-bit unsigned, so that streams of different
// value types can share one list.
template <class T>
RecordedSample to_sample(std::string_view key, const Sample<T>& sample) {
  if constexpr (std::is_floating_point_v<T>)
    return RecordedSample::of_float(key, sample.time, static_cast<double>(sample.value));
  else
    return RecordedSample::of_unsigned(key, sample.time, static_cast<std::uint64_t>(sample.value));
}

// Keys in ascending byte order (each key is unique: a prefix of letters and
// the channel). Most streams hold one sample, which needs no sorting.
template <class S>
std::vector<RecordedSample> stream_samples(const S& s) {
  std::vector<RecordedSample> out;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    s.entries[i].fields([&](const char* prefix, const auto& opt) {
      if (!opt) return;
      // The key is at most four letters of the prefix followed by the channel in decimal. For
      // prefix "v" and i = 12 the loop stores the digits as '2', '1', and copying them backwards
      // gives "v12". The d == 0 test makes channel 0 write a "0" instead of nothing.
      char key[8];
      std::size_t n = 0;
      for (const char* p = prefix; *p && n < 4; ++p) key[n++] = *p;
      char digits[4];
      std::size_t d = 0;
      for (std::size_t v = i; d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
      while (d > 0 && n < sizeof key) key[n++] = digits[--d];
      out.push_back(to_sample(std::string_view(key, n), *opt));
    });
  }
  if (out.size() > 1)
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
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

// An empty stream gives null, while a typed stream without values still goes through RecordedEntry
// with no samples.
orv_util::Result<common::json::Json, error::Error> RecordableStream::to_json() const {
  return std::visit(
      [](const auto& s) -> common::json::Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, EmptyStream>)
          return nullptr;
        else
          return orv_events::events::messages::RecordedEntry(stream_samples(s)).to_json();
      },
      v_);
}

std::vector<orv_events::events::messages::RecordedSample> RecordableStream::samples() const {
  return std::visit(
      [](const auto& s) -> std::vector<RecordedSample> {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, EmptyStream>)
          return {};
        else
          return stream_samples(s);
      },
      v_);
}

}  // namespace types
}  // namespace orv_types::recordable
