/*
 * Feeds text lines to the Ohaus balance parser and the SciLog pressure parser and checks what they
 * accept. Both collect pushed text until a line end arrives, return the newest complete line and
 * keep the unfinished tail for the next push. Table cases use a new parser each, so that no tail
 * leaks from one into another; the stream cases reuse one on purpose.
 */
#include <gtest/gtest.h>

#include <string>

#include "hal_drivers/balance/ohaus.hpp"
#include "hal_drivers/pressure/transducer/scilog.hpp"

namespace line_parsers_test {

namespace ohaus = hal_drivers::balance::ohaus;
namespace scilog = hal_drivers::pressure::transducer::scilog;

TEST(OhausParser, Lines) {
  // Blank lines ahead of the data are passed over, as in the kilogram case. The weight needs a
  // decimal point even with an exponent: "1.5e2" is read as 150, "12" is refused.
  struct {
    const char* line;
    bool ok;
    float weight;
    ohaus::Units units;
  } cases[] = {
      {"    12.345 g ?\n", true, 12.345f, ohaus::Units::Grams},
      {"\r\n\r\n-0.5 kg\r\n", true, -0.5f, ohaus::Units::Kilograms},
      {"1.0 N\n", true, 1.0f, ohaus::Units::Newtons},
      {"1.5e2 lb\n", true, 150.0f, ohaus::Units::Pounds},
      {"12 g\n", false, 0, {}},             // no decimal point
      {"123456789.123 g\n", false, 0, {}},  // 13-byte weight token
      {"1.0 mg\n", false, 0, {}},           // unknown unit
      {"1.0 G\n", false, 0, {}},            // units are case-sensitive
      {"1.0\n", false, 0, {}},              // no unit
      {"1.x g\n", false, 0, {}},
  };
  for (const auto& k : cases) {
    ohaus::Parser p;
    auto r = p.push_data_and_parse(k.line);
    ASSERT_EQ(r.has_value(), k.ok) << k.line;
    if (k.ok) {
      EXPECT_FLOAT_EQ(r->weight, k.weight);
      EXPECT_EQ(r->units, k.units);
    }
    // Holds for refused lines too: a bad line is consumed and cannot spoil the next one.
    EXPECT_TRUE(p.buffer().empty());
  }
  ohaus::Parser p;
  auto r = p.push_data_and_parse("    12.345 g ? AB\n");
  ASSERT_TRUE(r);
  // The mark after the unit and the text behind it are returned separately, here '?' and "AB".
  EXPECT_EQ(r->stability, U'?');
  EXPECT_EQ(r->content, "AB");
  EXPECT_EQ(ohaus::status_code(ohaus::Units::Kilograms), 3);
  EXPECT_EQ(ohaus::status_code(ohaus::Units::Newtons), 5);
  EXPECT_EQ(ohaus::status_code(ohaus::Units::Ounces), 1);
  EXPECT_EQ(ohaus::units_from_text("ct").value(), ohaus::Units::Carats);
  EXPECT_EQ(ohaus::units_from_text("kgs").error(), ohaus::Error::UnknownUnits);
}

TEST(OhausParser, StreamKeepsTailAndParsesEveryLine) {
  ohaus::Parser p;
  // CR alone does not end a line, so this waits for the LF that opens the next push.
  EXPECT_FALSE(p.push_data_and_parse("1.0 g\r"));
  auto r = p.push_data_and_parse("\n2.0 g\r\n3.0");
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->weight, 2.0f);  // the newest complete line
  EXPECT_EQ(p.buffer(), "3.0");
  // Joins the kept "3.0" to make the line "3.0 g".
  r = p.push_data_and_parse(" g\n");
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->weight, 3.0f);

  // Overflow: 257 bytes without a line end empties the buffer.
  ohaus::Parser q;
  // Exactly 256 bytes still fit; the one that follows is dropped together with them.
  EXPECT_FALSE(q.push_data_and_parse(std::string(256, 'x')));
  EXPECT_EQ(q.buffer().size(), 256u);
  EXPECT_FALSE(q.push_data_and_parse("y"));
  EXPECT_TRUE(q.buffer().empty());
  // The parser stays usable after an overflow, with nothing of the old text in front of the new
  // line.
  EXPECT_TRUE(q.push_data_and_parse("4.0 g\n"));
}

TEST(SciLogParser, Lines) {
  // A good line has exactly six fields: a short time with a colon, three pressures with equally
  // many decimals, and two more. "1.2,3.45,6.7" fails on its 1, 2 and 1 decimals, though each
  // number is valid.
  struct {
    const char* line;
    bool ok;
  } cases[] = {
      {"12:01:05,1.23,4.56,7.89,x,y\n", true},  {"12:01:05,1.23,4.56,7.89,x,y,z\n", false},  // seven fields
      {"12:01:05,1.23,4.56,7.89\n", false},                                                  // four fields
      {"12:01:05,1.2,3.45,6.7,x,y\n", false},                                                // decimal counts differ
      {"123:456:789,1.2,3.4,5.6,x,y\n", false},                                              // time of 11 bytes
      {"120105,1.2,3.4,5.6,x,y\n", false},                                                   // time without colon
      {"12:01,1,2.0,3.0,x,y\n", false},  // a pressure without a point
      {"12:01,.5,.5,.5,x,y\n", true},    // no values, 0 decimals each
      {"12:01,1.5.0,2.0,3.0,x,y\n", false},
  };
  for (const auto& k : cases) {
    scilog::Parser p;
    EXPECT_EQ(p.push_data_and_parse(k.line).has_value(), k.ok) << k.line;
    EXPECT_TRUE(p.buffer().empty());
  }
  scilog::Parser p;
  // Spaces after the commas are allowed and do not count against the number.
  auto r = p.push_data_and_parse("12:01:05, 1.23, 4.56, 7.89,x,y\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->time, "12:01:05");
  EXPECT_FLOAT_EQ(*r->pressures[0], 1.23f);
  EXPECT_FLOAT_EQ(*r->pressures[2], 7.89f);
  r = p.push_data_and_parse("12:01,.5,.5,.5,x,y\n");
  ASSERT_TRUE(r);
  // The line with ".5" is accepted as a whole, yet its pressure is empty, so callers must check
  // each entry before dereferencing it.
  EXPECT_FALSE(r->pressures[0]);

  // Two complete lines and a tail: the second line wins and the tail stays for later.
  r = p.push_data_and_parse("1:0,1.0,2.0,3.0,x,y\n1:1,4.0,5.0,6.0,x,y\n1:2,7.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->time, "1:1");
  EXPECT_EQ(p.buffer(), "1:2,7.0");
}

}  // namespace line_parsers_test
