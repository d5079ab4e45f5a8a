/*
 * Strips Unicode white space from both ends of UTF-8 text. leading and trailing return the byte
 * length of one space character at their end, or 0, and trim_white_space cuts until they give 0.
 * The result is a view into the caller's text and must not outlive it.
 */
#include "orv_util/trim.hpp"

namespace orv_util {

namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::string_view kSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// U+2000..U+200A: E2 80 80..8A.
bool is_en_quad_range(const unsigned char* p) { return p[0] == 0xE2 && p[1] == 0x80 && p[2] >= 0x80 && p[2] <= 0x8A; }

std::size_t leading(std::string_view t) {
  if (t.empty()) return 0;
  if (is_ascii_space(static_cast<unsigned char>(t[0]))) return 1;
  for (auto sp : kSpaces)
    if (t.starts_with(sp)) return sp.size();
  if (t.size() >= 3 && is_en_quad_range(reinterpret_cast<const unsigned char*>(t.data()))) return 3;
  return 0;
}

std::size_t trailing(std::string_view t) {
  if (t.empty()) return 0;
  if (is_ascii_space(static_cast<unsigned char>(t.back()))) return 1;
  for (auto sp : kSpaces)
    if (t.ends_with(sp)) return sp.size();
  // The length test comes first, as the pointer to the last three bytes would otherwise start
  // before the text.
  if (t.size() >= 3 && is_en_quad_range(reinterpret_cast<const unsigned char*>(t.data() + t.size() - 3))) return 3;
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  for (std::size_t n; (n = leading(s)) != 0;) s.remove_prefix(n);
  for (std::size_t n; (n = trailing(s)) != 0;) s.remove_suffix(n);
  return s;
}

}  // namespace orv_util
