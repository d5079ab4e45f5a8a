#pragma once
// Column values and their stored forms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json/record.hpp"

namespace orv_entity {

// A UTC instant at nanosecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;
using Json = common::json::Json;

// RFC 3339 text, fraction only when non-zero (3, 6 or 9 digits), offset "+00:00".
std::string timestamp_db_text(Timestamp t);
// The same text ending in "Z" instead of the offset.
std::string timestamp_json_text(Timestamp t);
// Reads an RFC 3339 date-time with any offset (or "Z"); nothing when malformed.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// Compact JSON text, object members in ascending byte order of their keys.
std::string json_db_text(const Json& v);
// The value with the members of every object in ascending byte order of their
// keys: the form in which JSON values are held and compared here.
Json sorted_json(Json v);

// Kinds of column, fixing the stored form of a value.
enum class ColumnKind : std::uint8_t {
  String,
  Integer,        // signed 32-bit
  BigInteger,     // signed 64-bit
  SmallUnsigned,  // unsigned 8-bit
  Boolean,
  Timestamp,
  Json,
};

// One typed column value; the empty value is SQL NULL.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::string, Timestamp, Json>;

  Value() = default;
  Value(std::nullopt_t) {}
  Value(bool v) : v_(v) {}
  Value(std::int32_t v) : v_(std::int64_t{v}) {}
  Value(std::int64_t v) : v_(v) {}
  Value(std::uint8_t v) : v_(std::int64_t{v}) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Timestamp v) : v_(v) {}
  static Value json(Json v) {
    Value r;
    r.v_ = sorted_json(std::move(v));
    return r;
  }
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }
  Value(const std::optional<Json>& v) {
    if (v) v_ = sorted_json(*v);
  }
  // Out of line: inlined moves of the storage make g++ 12 under the sanitizers
  // report the alternatives it does not hold as uninitialized (-Wmaybe-uninitialized).
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool is_null() const { return v_.index() == 0; }
  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

}  // namespace orv_entity
