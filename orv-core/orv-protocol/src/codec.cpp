/*
 * Checks UTF-8 and undoes COBS byte stuffing on raw pointer ranges.
 */
#include "orv_protocol/codec.hpp"

#include <string_view>

#include "orv_util/utf8.hpp"

namespace orv_protocol::codec {

bool valid_utf8(const uint8_t* p, size_t n) {
  return orv_util::utf8::is_valid(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Pass src without its terminator, since a zero code is rejected; n bytes of dst are always
// enough.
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
    // A 0xFF group holds 254 bytes with no zero implied, and the last group's zero is not data.
    if (code != 0xFF && in < n) dst[out++] = 0;
  }
  return out;
}

}  // namespace orv_protocol::codec
