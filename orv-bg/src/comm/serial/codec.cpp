/*
 * Cuts the received byte stream into terminated messages and puts the line end on outgoing frames.
 * Decoding removes what it has consumed from the caller's buffer and leaves an unfinished tail
 * there, so the caller appends the next bytes to the same buffer and decodes again.
 */
#include "orv_bg/comm/serial/codec.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orv_bg::comm::serial::codec {

namespace {
constexpr std::uint8_t kTerminator[] = {0x00, 0x0D, 0x0A};
}

std::string SerialMessage::debug() const {
  switch (kind) {
    case Kind::Log: return fmt::format("Log({:?})", std::string(bytes.begin(), bytes.end()));
    case Kind::Data: return fmt::format("Data({})", bytes);
    case Kind::Unknown: break;
  }
  return fmt::format("Unknown({})", bytes);
}

std::optional<Decoded> ProtocolV1Codec::decode(Bytes& buf) {
  Decoded out{{}, std::chrono::steady_clock::now()};
  std::size_t pos = 0;
  while (buf.size() - pos > 2) {
    auto it = std::search(buf.begin() + static_cast<std::ptrdiff_t>(pos), buf.end(), std::begin(kTerminator),
                          std::end(kTerminator));
    if (it == buf.end()) break;
    const std::size_t end = static_cast<std::size_t>(it - buf.begin()) + 3;
    auto start = std::find_if(buf.begin() + static_cast<std::ptrdiff_t>(pos),
                              buf.begin() + static_cast<std::ptrdiff_t>(end),
                              [](std::uint8_t b) { return b == 0x01 || b == 0x5B; });
    // Bytes ahead of the first start byte are skipped and the terminator stays in the message: 07
    // 01 41 00 0D 0A yields 01 41 00 0D 0A. A stretch without a start byte is consumed without a
    // message.
    if (start != buf.begin() + static_cast<std::ptrdiff_t>(end)) {
      SerialMessage m;
      m.kind = *start == 0x01 ? SerialMessage::Kind::Data : SerialMessage::Kind::Log;
      m.bytes.assign(start, buf.begin() + static_cast<std::ptrdiff_t>(end));
      out.messages.push_back(std::move(m));
    }
    pos = end;
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
  // An endless run without a terminator would otherwise grow the buffer without bound; the newest
  // bytes are the ones kept.
  if (buf.size() > kMaxBuffered) buf.erase(buf.begin(), buf.end() - kMaxBuffered);
  if (out.messages.empty()) return std::nullopt;
  return out;
}

void ProtocolV1Codec::encode(std::span<const std::uint8_t> frame, Bytes& out) {
  out.insert(out.end(), frame.begin(), frame.end());
  out.push_back(0x0A);
}

}  // namespace orv_bg::comm::serial::codec
