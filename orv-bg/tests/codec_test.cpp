/*
 * Checks how the serial codec cuts a byte stream into messages and frames outgoing bytes. Decoding
 * works in place on a buffer that the caller keeps between reads, so the tests look at both the
 * messages returned and the bytes left behind.
 */
#include <gtest/gtest.h>

#include "orv_bg/comm/serial/codec.hpp"

namespace orv_bg::comm::serial::codec::codec_test {
namespace {

using K = SerialMessage::Kind;

struct Case {
  const char* name;
  Bytes input;
  std::vector<SerialMessage> want;
  // What must remain in the buffer for the next read to add to.
  Bytes left;
};

TEST(SerialCodec, DecodeCutsMessagesAtTheFirstTerminator) {
  // A message runs from its start byte, 1 for Data or '[' for Log, through the terminator 0, 0x0D,
  // 0x0A, both included. Bytes ahead of the start byte are dropped: 9, 9, 1, 5 and a terminator
  // yield a message that begins at the 1.
  const std::vector<Case> cases = {
      {"frame", {1, 2, 3, 0, 0x0D, 0x0A}, {{K::Data, {1, 2, 3, 0, 0x0D, 0x0A}}}, {}},
      {"log line", {'[', 'x', 0, 0x0D, 0x0A}, {{K::Log, {'[', 'x', 0, 0x0D, 0x0A}}}, {}},
      {"garbage before the start byte", {9, 9, 1, 5, 0, 0x0D, 0x0A}, {{K::Data, {1, 5, 0, 0x0D, 0x0A}}}, {}},
      {"no start byte", {9, 8, 0, 0x0D, 0x0A, 1, 0, 0x0D, 0x0A}, {{K::Data, {1, 0, 0x0D, 0x0A}}}, {}},
      {"first start byte decides", {'[', 1, 0, 0x0D, 0x0A}, {{K::Log, {'[', 1, 0, 0x0D, 0x0A}}}, {}},
      {"data holding a bracket", {1, '[', 0, 0x0D, 0x0A}, {{K::Data, {1, '[', 0, 0x0D, 0x0A}}}, {}},
      {"two in one call",
       {1, 0, 0x0D, 0x0A, '[', 0, 0x0D, 0x0A},
       {{K::Data, {1, 0, 0x0D, 0x0A}}, {K::Log, {'[', 0, 0x0D, 0x0A}}},
       {}},
      {"unterminated tail stays",
       {1, 4, 0, 0x0D, 0x0A, 1, 7, 0, 0x0D},
       {{K::Data, {1, 4, 0, 0x0D, 0x0A}}},
       {1, 7, 0, 0x0D}},
      {"lone 0D 0A is no terminator", {1, 0x0D, 0x0A, 0, 0x0D, 0x0A}, {{K::Data, {1, 0x0D, 0x0A, 0, 0x0D, 0x0A}}}, {}},
  };
  for (const auto& c : cases) {
    Bytes buf = c.input;
    auto got = ProtocolV1Codec::decode(buf);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->messages, c.want) << c.name;
    EXPECT_EQ(buf, c.left) << c.name;
  }
}

TEST(SerialCodec, NothingYetAndDroppedFramesReportNothing) {
  Bytes partial = {1, 2, 3, 0, 0x0D};
  // The terminator lacks its last byte, so nothing is reported and all five bytes stay.
  EXPECT_FALSE(ProtocolV1Codec::decode(partial));
  EXPECT_EQ(partial.size(), 5u);
  partial.push_back(0x0A);  // the rest arrives in a later read
  auto got = ProtocolV1Codec::decode(partial);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->messages.at(0).bytes, (Bytes{1, 2, 3, 0, 0x0D, 0x0A}));

  Bytes garbage = {7, 7, 0, 0x0D, 0x0A};
  // Terminated but without a start byte: the frame is consumed although nothing is reported, so an
  // empty result does not mean an untouched buffer.
  EXPECT_FALSE(ProtocolV1Codec::decode(garbage));
  EXPECT_TRUE(garbage.empty());
}

TEST(SerialCodec, EncodeAppendsOneLineFeed) {
  Bytes out;
  // The frame already ends in 0x0A, and one more is still expected after it.
  const std::uint8_t frame[] = {1, 2, 0, 0x0A};
  ProtocolV1Codec::encode(frame, out);
  EXPECT_EQ(out, (Bytes{1, 2, 0, 0x0A, 0x0A}));
}

}  // namespace
}  // namespace orv_bg::comm::serial::codec::codec_test
