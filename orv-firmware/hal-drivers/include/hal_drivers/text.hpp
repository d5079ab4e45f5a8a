#pragma once
// Small text helpers shared by the line-oriented instrument parsers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hal_drivers::text {

// Tokens separated by ASCII white space, empty tokens skipped.
std::vector<std::string_view> split_whitespace(std::string_view s);
std::string_view trim(std::string_view s);
// A decimal floating-point number: optional sign, digits with an optional
// point, optional exponent; the whole text must match.
std::optional<float> parse_float(std::string_view s);
std::optional<double> parse_double(std::string_view s);

// Appends the bytes of one UTF-8 character to a bounded line buffer. Returns
// false (and empties the buffer) when it would exceed `capacity`.
bool push_bounded(std::string& buffer, std::string_view character, size_t capacity);

// Splits UTF-8 text into characters; a lead byte decides the length.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    f(s.substr(i, n));
    i += n;
  }
}

bool is_utf8(std::string_view s);

}  // namespace hal_drivers::text
