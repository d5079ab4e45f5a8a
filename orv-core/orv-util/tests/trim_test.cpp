#include <gtest/gtest.h>

#include "orv_util/trim.hpp"

namespace trim_test {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" a b ", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},                                  // no-break space
      {"\xC2\x85x\xE1\x9A\x80", "x"},                              // next line, ogham space mark
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // en quad .. hair space, separators
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x", "x"},              // narrow no-break, math, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                          // zero-width space is not white space
      {"x\xC2\xA0y", "x\xC2\xA0y"},                                // inner white space stays
      {"\xA0x\xC2", "\xA0x\xC2"},                                  // broken sequences are no white space
  };
  for (const auto& c : cases) EXPECT_EQ(orv_util::trim_white_space(c.in), c.out) << c.in;
}

}  // namespace trim_test
