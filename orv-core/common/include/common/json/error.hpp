#pragma once
// Error of the JSON record toolkit: one display text. The factories build the
// standard texts; any reader may also return Error{"its own text"}.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common::json {

struct Error {
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;

  // "invalid type: <found>, expected <expected>"
  static Error invalid_type(std::string_view found, std::string_view expected);
  // "invalid value: <found>, expected <expected>"
  static Error invalid_value(std::string_view found, std::string_view expected);
  // "invalid length <n>, expected <expected>"
  static Error invalid_length(std::size_t n, std::string_view expected);
  static Error missing_field(std::string_view key);    // "missing field `key`"
  static Error duplicate_field(std::string_view key);  // "duplicate field `key`"
  // "unknown field `key`, expected one of `a`, `b`"
  static Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
  // "unknown variant `name`, expected one of `A`, `B`"
  static Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
  static Error recursion_limit();  // "recursion limit exceeded"
};

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`" (the expectation list of the texts above).
std::string one_of(std::span<const std::string_view> names);

}  // namespace common::json
