/*
 * Runs tables of inputs through the unescape functions. unescape() returns the resolved text or an
 * error, which the tests read as a message through text(), as a structured dump through debug()
 * and as a chain through cause(). quoted() goes the other way and turns raw bytes into printable
 * text.
 */
#include <gtest/gtest.h>

#include <string>

#include "orv_util/unescape.hpp"

namespace unescape_test {

using orv_util::unescape::unescape;

TEST(Unescape, ResolvesQuotedParts) {
  struct Case {
    std::string in, out;
  };
  // Backslashes count only inside double quotes; single quotes and bare text keep them.
  // Neighbouring parts join, so "ab"'cd' gives abcd, and a part left open runs to the end of the
  // input without an error.
  const Case cases[] = {
      {"", ""},
      {R"(plain \n text)", R"(plain \n text)"},
      {R"("a\nb")", "a\nb"},
      {R"('a\nb')", R"(a\nb)"},
      {R"("ab"'cd')", "abcd"},
      {R"('say "hi"')", R"(say "hi")"},
      {R"("it's")", "it's"},
      {R"("unclosed \t)", "unclosed \t"},
      {R"('unclosed)", "unclosed"},
      {R"("\ \"\$\'\\\`")", R"( "$'\`)"},
      {R"("\a\b\e\E\f\n\r\t\v")", "\a\b\x1b\x1b\f\n\r\t\v"},
      {R"("\u{41}\u{+41}\u{0041}")", "AAA"},
      {R"("\u{1F600}")", "\xF0\x9F\x98\x80"},
      {R"("\u{e9}x")", "\xC3\xA9x"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto r = unescape(c.in);
    // ASSERT ends the test here because *r below needs a value.
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

// The diagnostic form: what a terminal or a log would take as markup, a line
// end or a broken character is escaped or replaced.
TEST(Unescape, QuotedShowsEveryByteSafely) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"lab é", "\"lab é\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b[31m\x7f", R"("\u{1}\u{1b}[31m\u{7f}")"},
      {"ok\xff\xc3", "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(orv_util::unescape::quoted(c.in), c.out) << c.in;
}

TEST(Unescape, ErrorsCarryCharacterPositions) {
  struct Case {
    std::string in, text, debug;
  };
  // The index counts characters from 0, quotes included, and points just after the backslash: in
  // "\q" the quote is 0, the backslash 1 and q 2. When nothing follows the backslash, as in "ab\,
  // it points at the backslash itself, here 3. A number that parses but is no character is
  // reported in decimal, so D800 shows as 55296.
  const Case cases[] = {
      {R"("\q")", R"(invalid escape \q at 2 in "\q")",
       R"(InvalidEscape { escape: "\\q", index: 2, string: "\"\\q\"" })"},
      {R"("ab\)", R"(invalid escape \ at 3 in "ab\)", R"(InvalidEscape { escape: "\\", index: 3, string: "\"ab\\" })"},
      // A two-byte character moves the index by one.
      {"\"\xC3\xA9\\q\"", "invalid escape \\q at 3 in \"\xC3\xA9\\q\"", ""},
      {R"("\u41")", R"(\u could not be parsed at 2 in "\u41": expected '{' character in unicode escape)",
       R"(InvalidUnicode { source: BraceNotFound, index: 2, string: "\"\\u41\"" })"},
      {R"("\u")", R"(\u could not be parsed at 2 in "\u": expected '{' character in unicode escape)", ""},
      {R"("\u{}")",
       R"(\u could not be parsed at 2 in "\u{}": could not parse  as u32 hex: cannot parse integer from empty string)",
       R"(InvalidUnicode { source: ParseHexFailed { source: ParseIntError { kind: Empty }, string: "" }, index: 2, string: "\"\\u{}\"" })"},
      {R"("\u{zz}")",
       R"(\u could not be parsed at 2 in "\u{zz}": could not parse zz as u32 hex: invalid digit found in string)", ""},
      {R"("\u{+}")",
       R"(\u could not be parsed at 2 in "\u{+}": could not parse + as u32 hex: invalid digit found in string)", ""},
      {R"("\u{-1}")",
       R"(\u could not be parsed at 2 in "\u{-1}": could not parse -1 as u32 hex: invalid digit found in string)", ""},
      {R"("\u{100000000}")",
       R"(\u could not be parsed at 2 in "\u{100000000}": could not parse 100000000 as u32 hex: number too large to fit in target type)",
       ""},
      {R"("\u{D800}")", R"(\u could not be parsed at 2 in "\u{D800}": could not parse 55296 as a unicode char)",
       R"(InvalidUnicode { source: ParseUnicodeFailed { value: 55296 }, index: 2, string: "\"\\u{D800}\"" })"},
      {R"("\u{110000}")", R"(\u could not be parsed at 2 in "\u{110000}": could not parse 1114112 as a unicode char)",
       ""},
      // Without "}" the rest of the input, closing quote included, is the number.
      {R"("\u{41")",
       R"(\u could not be parsed at 2 in "\u{41": could not parse 41" as u32 hex: invalid digit found in string)", ""},
      {R"(x"\u{41}\z")", R"(invalid escape \z at 9 in x"\u{41}\z")", ""},
  };
  for (const auto& c : cases) {
    auto r = unescape(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.text) << c.in;
    // Rows with an empty debug field check the message only.
    if (!c.debug.empty()) {
      EXPECT_EQ(r.error().debug(), c.debug) << c.in;
    }
  }
}

TEST(Unescape, CauseChain) {
  auto hex = unescape(R"("\u{zz}")");
  ASSERT_FALSE(hex);
  // A bad number nests three deep: the unescape error, the hex failure, then the integer error.
  // Both pointers are asserted before the text is read through them.
  ASSERT_NE(hex.error().cause(), nullptr);
  ASSERT_NE(hex.error().cause()->cause(), nullptr);
  EXPECT_EQ(hex.error().cause()->cause()->text(), "invalid digit found in string");

  auto brace = unescape(R"("\u41")");
  ASSERT_FALSE(brace);
  EXPECT_EQ(brace.error().cause()->cause(), nullptr);
  EXPECT_EQ(unescape(R"("\q")").error().cause(), nullptr);
}

}  // namespace unescape_test
