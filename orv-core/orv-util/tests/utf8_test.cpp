/*
 * Checks UTF-8 validation, the lossy copy that puts U+FFFD in place of broken bytes, and the
 * search for control characters, each against a table.
 */
#include <gtest/gtest.h>

#include "orv_util/utf8.hpp"

namespace utf8_test {

TEST(Utf8, ValidityAndLossyCopy) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A sequence cut short after a good start gets one replacement, while bytes that can't start or
  // continue a character get one each: 0xA0 may not follow 0xED, so the surrogate row gives three.
  // The literal with 0xFF is split because the hex escape would take the b as another digit.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", true, "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + r + "b"},
      {"\xC0\x80", false, r + r},                  // overlong
      {"\xED\xA0\x80", false, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", false, r},                  // truncated: one replacement
      {"\xF0\x9F\x98x", false, r + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orv_util::utf8::is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(orv_util::utf8::to_lossy(c.in), c.lossy) << c.in;
  }
}

// Exactly U+0000 to U+001F and U+007F; the bytes of longer sequences never count.
TEST(Utf8, ControlCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"plain name.py", false},
      {std::string("a\0b", 3), true},
      {"\x01", true},
      {"tab\there", true},
      {"\x1F", true},
      {"\x7F", true},
      {" ~", false},
      {"\xC2\x85", false},  // U+0085
      {"\xC3\xA9\xF0\x9F\x98\x80", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(orv_util::utf8::has_control(in), want) << in;
}

}  // namespace utf8_test
