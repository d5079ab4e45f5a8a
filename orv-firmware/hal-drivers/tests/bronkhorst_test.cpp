/*
 * Checks how Bronkhorst payloads become binary messages and how messages are read back, including
 * the errors for malformed ones. Messages start with a colon and a length byte that counts from
 * the node to the last data byte, and end in CR LF. Most cases sit in tables of literal bytes, and
 * a final round trip feeds the writer's output to the reader.
 */
#include "hal_drivers/mass_flow/bronkhorst.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bronkhorst_test {

namespace bh = hal_drivers::mass_flow::bronkhorst;
using Bytes = std::vector<uint8_t>;

namespace {
// The value's type is read back from the parameter itself, so process and parameter must be set
// first. A case picks the type through the parameter byte alone: 0x40 | 0x05 goes with four bytes,
// 0x60 | 0x11 with text.
bh::Parameter param(uint8_t process, uint8_t parameter, Bytes value) {
  bh::Parameter p{process, parameter, bh::PacketData{}};
  p.value->type = p.type();
  p.value->bytes = std::move(value);
  return p;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
}  // namespace

TEST(Bronkhorst, WrittenMessages) {
  // The empty slot in the middle adds no bytes. The text "ab" is written with length 3, one more
  // than its characters. The message length is 2 for node and command, 6 for the long and 5 for
  // the text, which makes 0x0d.
  bh::Payload long_and_text{
      7,
      bh::command::kWriteNoStatus,
      0,
      {param(0x81, 0x40 | 0x05, {0x01, 0x02, 0x03, 0x04}), bh::Parameter{}, param(0x02, 0x60 | 0x11, text("ab"))}};
  // These slots have no value, only what is asked for. Each takes two bytes on the wire, with
  // Short adding 0x20 to the parameter and Byte adding nothing, whereas the measure request above
  // writes its pair twice.
  bh::Payload two_requests{
      1,
      bh::command::kRequest,
      0,
      {bh::Parameter::make(1, 0, bh::ValueType::Short), bh::Parameter::make(33, 7, bh::ValueType::Byte)}};
  struct Case {
    const char* name;
    bh::Payload payload;
    Bytes bytes;
  };
  const Case cases[] = {
      {"measure request names its reply",
       bh::request_measure(3),
       {':', 0x06, 0x03, 0x04, 0x01, 0x20, 0x01, 0x20, '\r', '\n'}},
      {"setpoint 16000", bh::write_setpoint(0x80, 16000), {':', 0x06, 0x80, 0x01, 0x01, 0x21, 0x3e, 0x80, '\r', '\n'}},
      {"new payload", bh::Payload{}, {':', 0x02, 0x00, 0x00, '\r', '\n'}},
      {"four bytes, an unused slot, a text",
       long_and_text,
       {':', 0x0d, 0x07, 0x03, 0x81, 0x45, 0x01, 0x02, 0x03, 0x04, 0x02, 0x71, 0x03, 'a', 'b', '\r', '\n'}},
      {"two requests are not repeated", two_requests, {':', 0x06, 0x01, 0x04, 0x01, 0x20, 0x21, 0x07, '\r', '\n'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asserted before it is dereferenced, since reading the value of a failed result is not
    // allowed.
    auto m = bh::to_message(c.payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.bytes);
  }
  // Nine slots fail on their number alone, small as their values are.
  bh::Payload nine;
  nine.slots.assign(9, bh::Parameter::make(1, 0, bh::ValueType::Byte, bh::PacketData{}));
  EXPECT_EQ(bh::to_message(nine).error(), bh::Error::TooManyParameters);
  // Eight slots pass the count, so here the size decides: each text takes 3 bytes ahead of its 29
  // characters, and the total of 258 does not fit in one length byte.
  bh::Payload big;
  big.command = bh::command::kSendParameter;
  big.slots.assign(8, param(1, 0x60, text(std::string(29, 'x'))));
  EXPECT_EQ(bh::to_message(big).error(), bh::Error::TooLong);  // 2 + 8 × 32 bytes
}

TEST(Bronkhorst, ReadMessages) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint8_t command, status;
    std::vector<bh::Parameter> slots;
  };
  // In 0xa1 the top bit says that another parameter of the same process follows, so 0x00 0x07
  // comes without a process byte and 0x02 opens a new group. A text length of 4 covers three
  // characters, and a length of 0 means the text runs to its NUL. Where a NUL comes early, the
  // text stops there but reading resumes after the declared length. Status 35 is kept while 36
  // reads as 0, and input without a colon gives command 5 instead of an error.
  const Case cases[] = {
      {"setpoint reply",
       {':', 0x06, 0x03, 0x02, 0x01, 0x21, 0x3e, 0x80, '\r', '\n'},
       2,
       0,
       {param(0x01, 0x21, {0x3e, 0x80})}},
      {"chained parameters share the process",
       {':', 0x0b, 0x03, 0x02, 0x01, 0xa1, 0x3e, 0x80, 0x00, 0x07, 0x02, 0x11, 0x05, '\r', '\n'},
       2,
       0,
       {param(0x01, 0xa1, {0x3e, 0x80}), param(0x01, 0x00, {0x07}), param(0x02, 0x11, {0x05})}},
      {"text with its length",
       {':', 0x08, 0x03, 0x03, 0x01, 0x71, 0x04, 'a', 'b', 'c', '\r', '\n'},
       3,
       0,
       {param(0x01, 0x71, text("abc"))}},
      {"text to its NUL, then the next group",
       {':', 0x0b, 0x03, 0x02, 0x01, 0x71, 0x00, 'a', 'b', 0x00, 0x02, 0x00, 0x09, '\r', '\n'},
       2,
       0,
       {param(0x01, 0x71, text("ab")), param(0x02, 0x00, {0x09})}},
      {"text cut at a NUL inside its length",
       {':', 0x0b, 0x03, 0x02, 0x01, 0x71, 0x04, 'a', 0x00, 'c', 0x02, 0x00, 0x09, '\r', '\n'},
       2,
       0,
       {param(0x01, 0x71, text("a")), param(0x02, 0x00, {0x09})}},
      {"status code", {':', 0x04, 0x03, 0x00, 0x05, 0x01, '\r', '\n'}, 0, 5, {}},
      {"status code out of range", {':', 0x03, 0x03, 0x00, 0x24, '\r', '\n'}, 0, 0, {}},
      {"status of an unknown command", {':', 0x03, 0x03, 0x09, 0x23, '\r', '\n'}, 9, 35, {}},
      {"write acknowledged: nothing further", {':', 0x04, 0x03, 0x01, 0x01, 0x21, '\r', '\n'}, 1, 0, {}},
      {"no leading colon", {'#', 0x02, 0x03, 0x02, '\r', '\n'}, 5, 0, {}},
      {"empty", {}, 5, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = bh::from_message(c.bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->command, c.command);
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(p->slots, c.slots);
  }

  // Longer texts keep 29 characters and the parse goes on after the whole value.
  Bytes long_text{':', 0, 0x03, 0x02, 0x01, 0x71, 41};
  for (int i = 0; i < 40; ++i) long_text.push_back(static_cast<uint8_t>('A' + i % 26));
  long_text.insert(long_text.end(), {0x02, 0x00, 0x09});
  // Set before CR LF is added, because the length leaves out the terminator as well as the colon
  // and itself: 50 bytes so far give 48.
  long_text[1] = static_cast<uint8_t>(long_text.size() - 2);
  long_text.insert(long_text.end(), {'\r', '\n'});
  auto p = bh::from_message(long_text);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->slots.size(), 2u);
  EXPECT_EQ(std::get<std::string>(p->slots[0].value->to_parsed_value()), "ABCDEFGHIJKLMNOPQRSTUVWXYZABC");
  EXPECT_EQ(p->slots[1], param(0x02, 0x00, {0x09}));

  // Each message breaks one rule. A length of 6 with four bytes before the terminator runs past
  // the end, while a length of 4 puts 0x3e where CR should be. In the last case the length is
  // right, 2 + 1 + 9 × 2 = 21, so only the ninth parameter is at fault.
  const struct {
    const char* name;
    Bytes bytes;
    bh::Error error;
  } errors[] = {
      {"header only", {':', 0x02}, bh::Error::TooShort},
      {"length past the end", {':', 0x06, 0x03, 0x02, 0x01, 0x21, '\r', '\n'}, bh::Error::TooShort},
      {"length short of the end", {':', 0x04, 0x03, 0x02, 0x01, 0x21, 0x3e, '\r', '\n'}, bh::Error::NoTerminator},
      {"value cut short", {':', 0x05, 0x03, 0x02, 0x01, 0x21, 0x3e, '\r', '\n'}, bh::Error::TooShort},
      {"status without its code", {':', 0x02, 0x03, 0x00, '\r', '\n'}, bh::Error::TooShort},
      {"text longer than the message", {':', 0x06, 0x03, 0x02, 0x01, 0x71, 0x05, 'a', '\r', '\n'}, bh::Error::TooShort},
      {"nine parameters",
       {':',  0x15, 0x03, 0x02, 0x01, 0x80, 0,    0x80, 0,    0x80, 0,    0x80, 0,
        0x80, 0,    0x80, 0,    0x80, 0,    0x80, 0,    0x00, 0,    '\r', '\n'},
       bh::Error::TooManyParameters},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.name);
    auto r = bh::from_message(e.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), e.error);
  }
}

TEST(Bronkhorst, ParsedValuesAndRoundTrip) {
  using V = bh::ParsedValue;
  // Numbers are read high byte first, so 0x12, 0x34 gives 0x1234. Text is cut to 29 characters,
  // here from 31.
  EXPECT_EQ(V(uint8_t{0xfe}), (bh::PacketData{bh::ValueType::Byte, {0xfe}}.to_parsed_value()));
  EXPECT_EQ(V(uint16_t{0x1234}), (bh::PacketData{bh::ValueType::Short, {0x12, 0x34}}.to_parsed_value()));
  EXPECT_EQ(V(uint32_t{0xdeadbeef}), (bh::PacketData{bh::ValueType::Long, {0xde, 0xad, 0xbe, 0xef}}.to_parsed_value()));
  EXPECT_EQ(V(std::string(29, 'x')),
            (bh::PacketData{bh::ValueType::Text, text(std::string(31, 'x'))}.to_parsed_value()));

  // What the writer sends, the reader reads back.
  bh::Payload sent{9,
                   bh::command::kSendParameter,
                   0,
                   {param(0x01, 0x21, {0x3e, 0x80}), param(0x81, 0x40, {0, 0, 1, 0}),
                    param(0x01, 0x60 | 0x1f, text(std::string(29, 'q')))}};
  auto m = bh::to_message(sent);
  ASSERT_TRUE(m);
  auto back = bh::from_message(*m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->slots, sent.slots);
  EXPECT_EQ(back->node, 9);
}

}  // namespace bronkhorst_test
