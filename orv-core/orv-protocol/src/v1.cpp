/*
 * Writes and reads frames made of an 11-byte header and a payload that ends in a zero byte. 16-bit
 * header fields are stored in three bytes, none of them zero, so that a zero can mark the end. The
 * writer fills in the checksum last; the reader finds the start byte, decodes the fields, finds
 * the end and compares the sum. Both sides use the same checksum function, so they must change
 * together.
 */
#include "orv_protocol/protocol/v1.hpp"

#include <cstring>
#include <string>

namespace orv_protocol::protocol::v1 {

using data::Data;
using error::Error;
using error::ParseError;

namespace {
constexpr uint8_t marked(uint8_t b) { return b < 2 ? 1 : b; }
constexpr uint8_t unmarked(uint8_t b, bool flagged) { return flagged ? (b == 0 ? 0 : static_cast<uint8_t>(b - 1)) : b; }
}  // namespace

// The first byte is 0x01 plus 0x02 if the high byte was zero and 0x04 if the low one was; a zero
// is stored as 1. So 256 becomes 05 01 01.
void write_marked_u16(uint8_t* p, uint16_t v) {
  uint8_t hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
  p[0] = static_cast<uint8_t>(0x01 | (hi == 0 ? 0x02 : 0) | (lo == 0 ? 0x04 : 0));
  p[1] = marked(hi);
  p[2] = marked(lo);
}

uint16_t read_marked_u16(const uint8_t* p) {
  uint8_t hi = unmarked(p[1], p[0] & 0x02);
  uint8_t lo = unmarked(p[2], p[0] & 0x04);
  return static_cast<uint16_t>((hi << 8) | lo);
}

// Sums offsets 0 to 4 and the payload, skipping the message id and the checksum field itself. A
// zero ends the sum. For 01 03 01 01 01 with payload 01 00 the result is 7 + 1 = 8.
uint16_t checksum(std::span<const uint8_t> frame) {
  const size_t n = frame.size();
  const uint8_t* b = frame.data();
  uint32_t sum = 0;
  for (size_t i = 0; i < n && i < 5; ++i) {
    if (b[i] == 0) return static_cast<uint16_t>(sum);
    sum += b[i];
  }
  for (size_t i = kHeaderSize; i < n; ++i) {
    if (b[i] == 0) break;
    sum += b[i];
  }
  return static_cast<uint16_t>(sum);
}

std::string Marker::debug_string() const {
  return "Marker(" + std::to_string(start) + ", " + std::to_string(end) + ")";
}

std::string Markers::debug_string() const {
  return "Markers { device_id: " + std::to_string(device_id) + ", command: " + std::to_string(command) +
         ", message_id: " + std::to_string(message_id) + ", payload_marker: " + payload_marker.debug_string() + " }";
}

std::string CommandV1::debug_string() const {
  return "CommandV1 { markers: " + markers.debug_string() + ", buffer: " + buffer.debug_string() + " }";
}

orv_util::Result<CommandV1, Error> parse_command(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const uint8_t* b = bytes.data();
  // Only the first start byte is tried; there is no second search if the frame there turns out
  // bad.
  const void* first = n ? std::memchr(b, kStartByte, n) : nullptr;
  if (!first) return orv_util::err(Error::parsing(ParseError::MissingAll));
  const size_t s = static_cast<size_t>(static_cast<const uint8_t*>(first) - b);
  if (s + 1 >= n) return orv_util::err(Error::parsing(ParseError::MissingId));
  if (s + 2 >= n) return orv_util::err(Error::parsing(ParseError::MissingCommand));
  if (s + 5 >= n) return orv_util::err(Error::parsing(ParseError::MissingMessageId));
  if (s + 10 >= n) return orv_util::err(Error::parsing(ParseError::MissingAll));

  Markers m;
  m.device_id = b[s + 1];
  m.command = read_marked_u16(b + s + 2);
  m.message_id = read_marked_u16(b + s + 5);
  const uint16_t expected = read_marked_u16(b + s + 8);

  const size_t from = s + kHeaderSize;
  const void* zero = from < n ? std::memchr(b + from, 0, n - from) : nullptr;
  if (!zero) return orv_util::err(Error::parsing(ParseError::MissingEndMarker));
  const size_t z = static_cast<size_t>(static_cast<const uint8_t*>(zero) - b);

  if (checksum(bytes.subspan(s, z - s + 1)) != expected) return orv_util::err(Error::parsing(ParseError::BadChecksum));

  if (n > Data::kCapacity) return orv_util::err(Error::from_slice_error());
  // Offsets count from the start of the whole input, leading bytes included, and the end lies one
  // past the zero.
  m.payload_marker = Marker{from, z + 1};
  // Built in place: the input is copied once.
  orv_util::Result<CommandV1, Error> out{CommandV1{m, Data{}}};
  std::memcpy(out->buffer.data(), b, n);
  out->buffer.set_size(n);
  return out;
}

}  // namespace orv_protocol::protocol::v1

namespace orv_protocol::data {

// Works in place and consumes the object. The payload must already be stuffed and end in zero, as
// nothing here adds that.
orv_util::Result<Data, error::Error> Data::to_v1_protocol(uint8_t device_id, uint16_t command) && {
  namespace v1 = protocol::v1;
  if (len_ > v1::kMaxPayload) return orv_util::err(error::Error::buffer_full());
  // Source and target overlap, so memcpy would be undefined here.
  std::memmove(buf_ + v1::kHeaderSize, buf_, len_);
  len_ += v1::kHeaderSize;
  buf_[0] = v1::kStartByte;
  buf_[1] = device_id;
  v1::write_marked_u16(buf_ + 2, command);
  v1::write_marked_u16(buf_ + 5, 0);
  v1::write_marked_u16(buf_ + 8, 0);
  // The length and the other fields must be set by now, because the sum runs over the whole span.
  v1::write_marked_u16(buf_ + 8, v1::checksum(span()));
  return std::move(*this);
}

}  // namespace orv_protocol::data
