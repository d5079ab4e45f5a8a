/*
 * Decodes, checks, repairs and encodes UTF-8. decode is the base: is_valid and to_lossy step
 * through a string by the length it returns, which is at least 1 even for bad bytes, so their
 * loops always advance.
 */
#include "orv_util/utf8.hpp"

namespace orv_util::utf8 {

// pos must be below s.size(), as the first byte is read without a check. E2 82 41 gives an invalid
// result of length 2, and the 41 is then decoded by itself.
Decoded decode(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    // The narrowed ranges shut out overlong forms after E0 and F0, surrogates after ED, and values
    // past U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {b0, 1, false};
  }
  // An invalid sequence spans its lead byte and the continuation bytes that
  // could still have begun a valid character (the maximal subpart).
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= s.size()) return {b0, i, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < lo || b > hi) return {b0, i, false};
    // Only the second byte has a special range.
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// Picks the shortest form: U+00E9 becomes C3 A9. The value itself is not checked.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      append(out, U'\uFFFD');
    }
    i += d.length;
  }
  return out;
}

bool has_control(std::string_view s) {
  for (const char c : s)
    if (is_control(static_cast<unsigned char>(c))) return true;
  return false;
}

}  // namespace orv_util::utf8
