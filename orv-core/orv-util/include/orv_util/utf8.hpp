#pragma once
// UTF-8 decoding helpers shared by the text and file code.

#include <cstddef>
#include <string>
#include <string_view>

namespace orv_util::utf8 {

// One decoded character: its scalar value and its length in bytes. An invalid
// sequence decodes as one byte with `valid` false.
struct Decoded {
  char32_t value;
  std::size_t length;
  bool valid;
};

// Decodes the character starting at `pos` (pos < s.size()).
Decoded decode(std::string_view s, std::size_t pos);

bool is_valid(std::string_view s);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t c);

// Copies `s`, replacing every invalid sequence by U+FFFD.
std::string to_lossy(std::string_view s);

// U+0000 to U+001F and U+007F: one byte each in UTF-8, never part of a
// longer sequence.
constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether `s` holds a control character; no name from outside may.
bool has_control(std::string_view s);

}  // namespace orv_util::utf8
