#pragma once
// Shell-style unquoting: "..." parts resolve backslash escapes, '...' parts are
// literal, the quotes disappear. Errors carry character positions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "orv_util/result.hpp"

namespace orv_util::unescape {

// The text in double quotes with quotes, backslashes and control characters
// escaped by a backslash, and every invalid UTF-8 sequence as U+FFFD (the
// diagnostic form of a text, safe to log).
std::string quoted(std::string_view text);

// Why a hexadecimal number text did not read as an unsigned 32-bit value.
struct ParseIntError {
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow };
  Kind kind;

  std::string text() const;
  std::string debug() const;
  bool operator==(const ParseIntError&) const = default;
};

struct BraceNotFound {
  bool operator==(const BraceNotFound&) const = default;
};
struct ParseHexFailed {
  ParseIntError source;
  std::string string;
  bool operator==(const ParseHexFailed&) const = default;
};
struct ParseUnicodeFailed {
  std::uint32_t value;
  bool operator==(const ParseUnicodeFailed&) const = default;
};

// Why a \u{...} escape could not be read.
struct ParseUnicodeError {
  std::variant<BraceNotFound, ParseHexFailed, ParseUnicodeFailed> v;

  std::string text() const;
  std::string debug() const;
  // The number-reading error for ParseHexFailed, else null.
  const ParseIntError* cause() const;
  bool operator==(const ParseUnicodeError&) const = default;
};

struct InvalidEscape {
  std::string escape;
  std::size_t index;
  std::string string;
  bool operator==(const InvalidEscape&) const = default;
};
struct InvalidUnicode {
  ParseUnicodeError source;
  std::size_t index;
  std::string string;
  bool operator==(const InvalidUnicode&) const = default;
};

struct UnescapeError {
  std::variant<InvalidEscape, InvalidUnicode> v;

  std::string text() const;
  std::string debug() const;
  // The unicode error for InvalidUnicode, else null.
  const ParseUnicodeError* cause() const;
  bool operator==(const UnescapeError&) const = default;
};

Result<std::string, UnescapeError> unescape(std::string_view input);

}  // namespace orv_util::unescape
