#include "orv_protocol/codec.hpp"

namespace orv_protocol::codec {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i - 1 < need) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k <= need; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += need + 1;
  }
  return true;
}

std::optional<size_t> cobs_decode(const uint8_t* src, size_t n, uint8_t* dst) {
  size_t in = 0, out = 0;
  while (in < n) {
    uint8_t code = src[in++];
    if (code == 0) return std::nullopt;
    size_t run = code - 1u;
    if (run > n - in) return std::nullopt;
    for (size_t k = 0; k < run; ++k) {
      if (src[in] == 0) return std::nullopt;
      dst[out++] = src[in++];
    }
    if (code != 0xFF && in < n) dst[out++] = 0;
  }
  return out;
}

}  // namespace orv_protocol::codec
