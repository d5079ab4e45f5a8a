/*
 * Converts between Payload values and the binary messages of the flow instruments. to_message
 * checks the slot count, writes each used slot and fills in the length byte last. from_message
 * checks the frame first and then reads parameters until the announced length is used up. Both
 * directions take number widths from value_size and cut texts with text_of. Nothing is kept
 * between calls.
 */
#include "hal_drivers/mass_flow/bronkhorst.hpp"

#include <algorithm>

namespace hal_drivers::mass_flow::bronkhorst {

namespace {

size_t value_size(ValueType t) {
  switch (t) {
    case ValueType::Byte: return 1;
    case ValueType::Short: return 2;
    case ValueType::Long: return 4;
    case ValueType::Text: return 0;
  }
  return 0;
}

uint32_t big_endian(const std::vector<uint8_t>& bytes, size_t n) {
  uint32_t v = 0;
  // Missing bytes count as 0 at the low end, so a Short holding only 0x12 reads as 0x1200; bytes
  // beyond n are ignored.
  for (size_t i = 0; i < n; ++i) v = (v << 8) | (i < bytes.size() ? bytes[i] : 0);
  return v;
}

// Bytes up to the first NUL, at most 29.
std::string text_of(std::span<const uint8_t> bytes) {
  std::string s;
  for (uint8_t b : bytes) {
    if (b == 0 || s.size() == kMaxText) break;
    s.push_back(static_cast<char>(b));
  }
  return s;
}

}  // namespace

ParsedValue PacketData::to_parsed_value() const {
  switch (type) {
    case ValueType::Byte: return static_cast<uint8_t>(big_endian(bytes, 1));
    case ValueType::Short: return static_cast<uint16_t>(big_endian(bytes, 2));
    case ValueType::Long: return big_endian(bytes, 4);
    case ValueType::Text: return text_of(bytes);
  }
  return uint8_t{0};
}

Parameter Parameter::make(uint8_t process, uint8_t number, ValueType type, std::optional<PacketData> value) {
  // The masks clear bit 7 of both bytes, so a parameter built here never claims to be chained to
  // the next. Short with number 1 gives (1 << 5) | 1 = 0x21.
  return Parameter{static_cast<uint8_t>(process & 0x7f),
                   static_cast<uint8_t>((static_cast<uint8_t>(type) << 5) | (number & 0x1f)), std::move(value)};
}

Payload request_measure(uint8_t node) {
  return Payload{node, command::kRequest, 0, {Parameter::make(1, 0, ValueType::Short)}};
}

Payload write_setpoint(uint8_t node, uint16_t value) {
  PacketData v{ValueType::Short, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}};
  return Payload{node, command::kWriteWithStatus, 0, {Parameter::make(1, 1, ValueType::Short, std::move(v))}};
}

orv_util::Result<std::vector<uint8_t>, Error> to_message(const Payload& payload) {
  if (payload.slots.size() > kMaxParameters) return orv_util::err(Error::TooManyParameters);
  std::vector<uint8_t> out{':', 0, payload.node, payload.command};
  size_t used = 0;
  for (const auto& p : payload.slots) {
    if (p.unused()) continue;
    ++used;
    out.push_back(p.process);
    out.push_back(p.parameter);
    if (!p.value) continue;
    if (p.type() == ValueType::Text) {
      const std::string text = text_of(p.value->bytes);
      // The length byte is one more than the characters that follow, which from_message undoes
      // with len - 1: three characters are sent as 4 and then three bytes.
      out.push_back(static_cast<uint8_t>(text.size() + 1));
      out.insert(out.end(), text.begin(), text.end());
    } else {
      const size_t n = value_size(p.type());
      const uint32_t v = big_endian(p.value->bytes, n);
      for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
  // A request for a single parameter sends its process and parameter bytes twice. request_measure
  // thus gives ':' 6 node 4 0x01 0x20 0x01 0x20 CR LF. With used == 1 the search below cannot come
  // up empty.
  if (payload.command == command::kRequest && used == 1) {
    const auto& p = *std::find_if(payload.slots.begin(), payload.slots.end(),
                                  [](const Parameter& s) { return !s.unused(); });
    out.push_back(p.process);
    out.push_back(p.parameter);
  }
  // The ':' and the length byte itself are not counted, and CR LF is appended only after the
  // length is set.
  if (out.size() - 2 > 0xff) return orv_util::err(Error::TooLong);
  out[1] = static_cast<uint8_t>(out.size() - 2);
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

orv_util::Result<Payload, Error> from_message(std::span<const uint8_t> message) {
  Payload p;
  p.slots.clear();
  if (message.empty() || message[0] != ':') {
    p.command = command::kInvalid;
    return p;
  }
  // Index where the CR must stand: the length counts from index 2, so a length of 6 puts it at
  // index 8. An end below 4 leaves no room for node and command. Bytes after the CR LF are
  // ignored.
  const size_t end = message.size() < 2 ? 0 : size_t{2} + message[1];
  if (message.size() < 4 || end < 4 || message.size() < end + 2) return orv_util::err(Error::TooShort);
  if (message[end] != '\r' || message[end + 1] != '\n') return orv_util::err(Error::NoTerminator);
  p.node = message[2];
  p.command = message[3];
  size_t pos = 4;
  // For these two commands the payload carries node and command only, with its slots empty.
  if (p.command == command::kWriteWithStatus || p.command == command::kRequest) return p;
  if (p.command != command::kSendParameter && p.command != command::kWriteNoStatus) {
    if (pos >= end) return orv_util::err(Error::TooShort);
    const uint8_t code = message[pos];
    p.status = code >= 1 && code <= 35 ? code : 0;
    return p;
  }
  bool same_process = false;
  uint8_t process = 0;
  while (pos < end) {
    if (p.slots.size() == kMaxParameters) return orv_util::err(Error::TooManyParameters);
    // Bit 7 of the previous parameter byte means that no process byte follows and the last one
    // still applies.
    if (!same_process) process = message[pos++];
    if (pos >= end) return orv_util::err(Error::TooShort);
    Parameter slot{process, message[pos++], PacketData{}};
    slot.value->type = slot.type();
    if (slot.type() == ValueType::Text) {
      if (pos >= end) return orv_util::err(Error::TooShort);
      const uint8_t len = message[pos++];
      size_t count;
      if (len == 0) {
        // Runs to its NUL (consumed), at most 29 characters.
        count = 0;
        while (pos + count < end && count < kMaxText && message[pos + count] != 0) ++count;
        slot.value->bytes.assign(message.begin() + pos, message.begin() + pos + count);
        if (pos + count < end && message[pos + count] == 0) ++count;
      } else {
        count = len - 1u;
        if (pos + count > end) return orv_util::err(Error::TooShort);
        const std::string text = text_of(message.subspan(pos, count));
        slot.value->bytes.assign(text.begin(), text.end());
      }
      // Moves by the count on the wire, not by the stored size, which text_of may have cut at a
      // NUL or at 29 characters.
      pos += count;
    } else {
      const size_t n = value_size(slot.type());
      if (pos + n > end) return orv_util::err(Error::TooShort);
      slot.value->bytes.assign(message.begin() + pos, message.begin() + pos + n);
      pos += n;
    }
    same_process = (slot.parameter & 0x80) != 0;
    p.slots.push_back(std::move(slot));
  }
  return p;
}

}  // namespace hal_drivers::mass_flow::bronkhorst
