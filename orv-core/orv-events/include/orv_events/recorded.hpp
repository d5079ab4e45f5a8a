#pragma once
// The values one device recorded in one update, kept flat: each sample is
// its key (a quantity's prefix and the channel, "od0"), its time and its
// value. The JSON object {key: [time, value], ...} is made only where it is
// read. An entry may also hold any JSON value as given.

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json.hpp"

namespace orv_events::events::messages {

struct RecordedSample {
  enum class Kind : std::uint8_t { Unsigned, Float, Null };

  std::array<char, 8> key{};  // NUL-terminated
  std::int64_t time = 0;
  Kind kind = Kind::Null;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;

  // Keys longer than 7 bytes are cut.
  static RecordedSample of_unsigned(std::string_view key, std::int64_t time, std::uint64_t v);
  // A value that is not finite is kept as null.
  static RecordedSample of_float(std::string_view key, std::int64_t time, double v);

  std::string_view name() const { return std::string_view(key.data()); }
  // The value as the JSON number (or null) it is written as.
  common::json::Json value() const;
  bool operator==(const RecordedSample&) const = default;
};

class RecordedEntry {
 public:
  RecordedEntry() = default;
  // Any JSON value, read as it is.
  RecordedEntry(common::json::Json v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  // Samples whose keys ascend in byte order.
  explicit RecordedEntry(std::vector<RecordedSample> samples) : v_(std::move(samples)) {}

  // The samples, or null when the entry holds a JSON value.
  const std::vector<RecordedSample>* samples() const { return std::get_if<std::vector<RecordedSample>>(&v_); }
  // The JSON value, or null when the entry holds samples.
  const common::json::Json* json() const { return std::get_if<common::json::Json>(&v_); }
  // The entry as JSON: a samples entry as one object, keys in order, each
  // value the two-element array [time, value].
  common::json::Json to_json() const;
  operator common::json::Json() const { return to_json(); }  // NOLINT(google-explicit-constructor)

  bool operator==(const RecordedEntry& o) const { return to_json() == o.to_json(); }

 private:
  std::variant<common::json::Json, std::vector<RecordedSample>> v_;
};

}  // namespace orv_events::events::messages
