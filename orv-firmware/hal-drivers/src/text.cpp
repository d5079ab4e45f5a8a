/*
 * Splits, trims, parses and checks text held in string views. The number parsers first test the
 * whole text against a strict decimal grammar and only then call the C library, so partial matches
 * are turned down. Split and trim return views into the caller's text, which must outlive them.
 */
#include "hal_drivers/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace hal_drivers::text {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes "1.", ".5" and "-2e3", but not ".", "1e", "inf" or "0x10"; strtod alone would accept the
// last two.
bool is_decimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}
}  // namespace

// Runs of blanks give no empty entries, and blank input gives an empty vector.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || s.front() == '\v')) s.remove_prefix(1);
  while (!s.empty() && (is_space(s.back()) || s.back() == '\v')) s.remove_suffix(1);
  return s;
}

std::optional<double> parse_double(std::string_view s) {
  if (!is_decimal(s)) return std::nullopt;
  // A view need not end in a NUL, which strtod relies on, hence the copy.
  std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<float> parse_float(std::string_view s) {
  if (!is_decimal(s)) return std::nullopt;
  std::string copy(s);
  return std::strtof(copy.c_str(), nullptr);
}

// Filling the buffer exactly to capacity is fine; one byte more drops both the old content and the
// new character.
bool push_bounded(std::string& buffer, std::string_view character, size_t capacity) {
  if (buffer.size() + character.size() > capacity) {
    buffer.clear();
    return false;
  }
  buffer.append(character);
  return true;
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b >> 5) == 0x6) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b >> 4) == 0xE) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b >> 3) == 0x1E) {
      n = 4;
      cp = b & 0x07;
    } else
      return false;
    // Checked before the continuation bytes are read, so a sequence cut off at the end fails
    // without reading past it.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates: C0 80 decodes to 0,
    // which needs only one byte.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace hal_drivers::text
