// Frame writer and reader, buffer limits and checksum behaviour.
#include <gtest/gtest.h>

#include <vector>

#include "orv_protocol/protocol/v1.hpp"
#include "test_util.hpp"

namespace frame_test {

namespace {

using namespace orv_protocol;
using data::Data;
using error::Error;
using error::ParseError;
using protocol::v1::parse_command;

// The payload must end in zero if the frame is to be parsed, and must fit: both results are
// dereferenced even after a failed check.
Data frame_of(std::vector<uint8_t> payload, uint8_t id, uint16_t cmd) {
  auto d = Data::from_slice(payload);
  auto f = std::move(*d).to_v1_protocol(id, cmd);
  EXPECT_TRUE(f.has_value());
  return *f;
}

// The error depends on how many bytes there are from the start byte on: 1 gives MissingId, 2
// MissingCommand, 3 to 5 MissingMessageId and 6 to 10 MissingAll. MissingAll also stands for input
// with no start byte. In the last case the header says 9 while the bytes add up to 8.
TEST(Frame, ReaderFailsInOrder) {
  struct Case {
    std::vector<uint8_t> in;
    ParseError want;
  } cases[] = {
      {{}, ParseError::MissingAll},
      {{0x02, 0x05, 0x00}, ParseError::MissingAll},
      {{0x01}, ParseError::MissingId},
      {{0x01, 0x05}, ParseError::MissingCommand},
      {{0x01, 0x05, 0x01, 0x01}, ParseError::MissingMessageId},
      {{0x01, 0x05, 0x01, 0x01, 0x01}, ParseError::MissingMessageId},
      {{0x01, 0x05, 0x01, 0x01, 0x01, 0x07}, ParseError::MissingAll},
      {{0x01, 0x03, 0x01, 0x01, 0x01, 0x07, 0x01, 0x01, 0x03, 0x01, 0x08, 0x01}, ParseError::MissingEndMarker},
      {{0x01, 0x03, 0x01, 0x01, 0x01, 0x07, 0x01, 0x01, 0x03, 0x01, 0x09, 0x01, 0x00}, ParseError::BadChecksum},
  };
  for (const auto& c : cases) {
    auto r = parse_command(c.in);
    ASSERT_FALSE(r.has_value()) << hex(c.in);
    EXPECT_EQ(r.error(), Error::parsing(c.want)) << hex(c.in) << " " << r.error().debug_string();
  }
}

TEST(Frame, ReaderGivesMarkersAndSkipsLeadingBytes) {
  std::vector<uint8_t> in = {0x55, 0xAA, 0x01, 0x05, 0x05, 0x01, 0x01, 0x07, 0x01,
                             0x01, 0x03, 0x01, 0x16, 0x02, 0x07, 0x00, 0x42};
  auto r = parse_command(in);
  ASSERT_TRUE(r.has_value()) << r.error().debug_string();
  EXPECT_EQ(r->markers.device_id, 5);
  EXPECT_EQ(r->markers.command, 256);
  EXPECT_EQ(r->markers.message_id, 0);
  // Two leading bytes plus the 11-byte header put the payload at 13, and its three bytes end at
  // 16. The trailing 0x42 stays in the buffer but outside the marker.
  EXPECT_EQ(r->markers.payload_marker, (protocol::v1::Marker{13, 16}));
  EXPECT_EQ(r->buffer.size(), in.size());
  EXPECT_EQ(r->markers.debug_string(),
            "Markers { device_id: 5, command: 256, message_id: 0, payload_marker: Marker(13, 16) }");
  auto p = r->markers.get_payload(r->buffer.span());
  ASSERT_TRUE(p);
  EXPECT_EQ(hex(*p), "02 07 00");
}

TEST(Frame, ChecksumCoversHeaderAndPayloadButNotMessageId) {
  Data f = frame_of({0x03, 0x11, 0x22, 0x00}, 9, 300);
  std::vector<uint8_t> good(f.data(), f.data() + f.size());
  ASSERT_TRUE(parse_command(good).has_value());

  // Stamping a message id keeps the frame valid.
  auto stamped = good;
  // Offset 5 is the message id field, which the sum skips. The low byte of 0x1200 is zero, so the
  // flagged form is used as well.
  protocol::v1::write_marked_u16(stamped.data() + 5, 0x1200);
  auto r = parse_command(stamped);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->markers.message_id, 0x1200);

  // These are the device id, the three command bytes and the payload. Offset 14 is left out
  // because it holds the terminator.
  for (size_t i : {1u, 2u, 3u, 4u, 11u, 12u, 13u}) {
    auto bad = good;
    // The new value always differs from the old one and is never zero, so the sum must change and
    // no early end is created.
    bad[i] = static_cast<uint8_t>(bad[i] == 0x7E ? 0x7D : 0x7E);
    auto br = parse_command(bad);
    ASSERT_FALSE(br.has_value()) << i;
    EXPECT_EQ(br.error(), Error::parsing(ParseError::BadChecksum)) << i;
  }
}

TEST(Frame, MarkerRuleReadsFlaggedBytesMinusOne) {
  const uint8_t flagged[] = {0x07, 0x05, 0x05};
  EXPECT_EQ(protocol::v1::read_marked_u16(flagged), 0x0404);
  const uint8_t plain[] = {0x01, 0x01, 0x01};
  EXPECT_EQ(protocol::v1::read_marked_u16(plain), 0x0101);
  // A flagged byte that is already zero stays zero instead of wrapping round to 255.
  const uint8_t zero_written[] = {0x07, 0x00, 0x00};
  EXPECT_EQ(protocol::v1::read_marked_u16(zero_written), 0);
  // Every u16 survives the marker rule: the flags tell a written 0 from a 1.
  for (uint32_t v = 0; v < 65536; ++v) {
    uint8_t p[3];
    protocol::v1::write_marked_u16(p, static_cast<uint16_t>(v));
    // A zero in any of the three bytes would end the checksum early when they hold the command.
    ASSERT_NE(p[0], 0);
    ASSERT_NE(p[1], 0);
    ASSERT_NE(p[2], 0);
    uint16_t back = protocol::v1::read_marked_u16(p);
    ASSERT_EQ(back, v) << v;
  }
}

TEST(Frame, DeviceIdZeroStopsChecksumAfterStartByte) {
  Data f = frame_of({0x03, 0x11, 0x22, 0x00}, 0, 6);
  // The zero id at offset 1 ends the sum after the start byte, which leaves 1. The reader computes
  // the same value, so the frame parses.
  EXPECT_EQ(protocol::v1::read_marked_u16(f.data() + 8), 1);
  auto r = parse_command(f.span());
  ASSERT_TRUE(r.has_value()) << r.error().debug_string();
  EXPECT_EQ(r->markers.device_id, 0);
}

TEST(Frame, SizeLimits) {
  // 4085 payload bytes and the 11 header bytes fill the 4096-byte buffer exactly.
  std::vector<uint8_t> payload(4085, 0x05);
  payload.back() = 0;
  Data f = frame_of(payload, 3, 257);
  EXPECT_EQ(f.size(), 4096u);

  std::vector<uint8_t> too_long(4086, 0x05);
  // 4086 bytes still fit the buffer itself; it is the added header that no longer does.
  auto d = Data::from_slice(too_long);
  auto r = std::move(*d).to_v1_protocol(3, 257);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::buffer_full());

  // A good frame followed by more than 4096 bytes in all fails only after
  // the checksum was found good.
  std::vector<uint8_t> in(f.data(), f.data() + f.size());
  in.push_back(0x33);
  auto pr = parse_command(in);
  ASSERT_FALSE(pr.has_value());
  EXPECT_EQ(pr.error(), Error::from_slice_error());
  // Offset 4 is the low command byte, which the sum covers.
  in[4] = 0x44;  // now the checksum is wrong: that is reported first
  EXPECT_EQ(parse_command(in).error(), Error::parsing(ParseError::BadChecksum));
}

TEST(Frame, ReaderTriesOnlyTheFirstStartByte) {
  // A 0x01 that does not begin a good frame, followed by a good frame.
  Data good = frame_of({0x01, 0x00}, 4, 6);
  std::vector<uint8_t> in = {0x01, 0x09, 0x09};
  in.insert(in.end(), good.data(), good.data() + good.size());
  // Read from offset 0, the checksum field falls on 07 01 01, the second frame's message id, and
  // decodes to 0. The bytes summed are not zero, so the check fails although a good frame follows.
  auto r = parse_command(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::parsing(ParseError::BadChecksum));
}

TEST(DataBuffer, LimitsLeaveTheBufferAsItWas) {
  std::vector<uint8_t> full(4096, 7);
  auto d = Data::from_slice(full);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->push(1).error(), Error::push_error());
  EXPECT_EQ(d->size(), 4096u);
  full.push_back(1);
  EXPECT_EQ(Data::from_slice(full).error(), Error::from_slice_error());

  Data e;
  ASSERT_TRUE(e.extend_from_slice(std::vector<uint8_t>(4000, 1)).has_value());
  EXPECT_EQ(e.extend_from_slice(std::vector<uint8_t>(97, 2)).error(), Error::from_slice_error());
  EXPECT_EQ(e.size(), 4000u);
  ASSERT_TRUE(e.extend_from_slice(std::vector<uint8_t>(96, 2)).has_value());
  EXPECT_EQ(e.size(), 4096u);
  // After clear, pushing starts again at the front, as the printed text shows.
  e.clear();
  EXPECT_EQ(e.size(), 0u);
  ASSERT_TRUE(e.push(1).has_value());
  ASSERT_TRUE(e.push(200).has_value());
  EXPECT_EQ(e.debug_string(), "Data([1, 200])");
}

TEST(DataBuffer, MarkerGetChecksBounds) {
  std::vector<uint8_t> b = {1, 2, 3};
  // The end is exclusive: 4 lies past a three-byte buffer, while 3 is allowed. The next case has
  // its start after its end.
  EXPECT_FALSE((protocol::v1::Marker{1, 4}.get(b)));
  EXPECT_FALSE((protocol::v1::Marker{2, 1}.get(b)));
  auto ok = protocol::v1::Marker{1, 3}.get(b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(hex(*ok), "02 03");
  EXPECT_EQ((protocol::v1::Marker{1, 3}.debug_string()), "Marker(1, 3)");
}

TEST(ErrorText, DebugForms) {
  EXPECT_EQ(Error::parsing(ParseError::BadChecksum).debug_string(), "Parsing(BadChecksum)");
  EXPECT_EQ(Error::invalid_command(3).debug_string(), "InvalidCommand(3)");
  EXPECT_EQ(Error::buffer_full().debug_string(), "BufferFull");
  // Pins the enumerator's number, so inserting or reordering values ahead of it fails here.
  EXPECT_EQ(static_cast<int>(ParseError::BadChecksum), 6);
}

}  // namespace

}  // namespace frame_test
