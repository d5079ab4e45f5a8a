#pragma once
// UTF-8 scan that tells a cut-off final character from an ill-formed one.

#include <cstddef>
#include <string>
#include <string_view>

namespace common::detail {

struct Utf8Scan {
  size_t valid_up_to = 0;   // length of the longest valid prefix
  size_t bad_length = 0;    // length of the ill-formed part there; 0 when none
  bool incomplete = false;  // the rest is a cut-off but so far valid sequence
};

// Scans `s` until the first ill-formed or cut-off sequence.
inline Utf8Scan scan_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
      len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else
      return {i, 1, false};
    size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) return {i, 0, true};
      const auto c = static_cast<unsigned char>(s[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return {i, k, false};
    }
    i += len;
  }
  return {n, 0, false};
}

}  // namespace common::detail
