#pragma once
// Framing of the serial byte stream: device-to-host messages end in 00 0D 0A
// and begin with 0x01 (a v1 frame) or '[' (a controller log line); host-to-device
// frames are followed by one 0x0A.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orv_bg::comm::serial::codec {

using Bytes = std::vector<std::uint8_t>;
using Instant = std::chrono::steady_clock::time_point;

struct SerialMessage {
  enum class Kind : std::uint8_t { Data, Log, Unknown };
  Kind kind = Kind::Unknown;
  Bytes bytes;  // from the start byte through the terminator

  Bytes to_bytes_mut() const { return bytes; }
  // "Data([1, 2, ...])", "Log(\"[boot] ok\")"
  std::string debug() const;
  bool operator==(const SerialMessage&) const = default;
};

// The messages cut out by one decoder call and the instant the call began.
struct Decoded {
  std::vector<SerialMessage> messages;
  Instant received_at;
};

class ProtocolV1Codec {
 public:
  // Cuts every terminated message from the front of `buf`, dropping bytes
  // before a start byte and frames without one. Nothing when no message came out.
  static std::optional<Decoded> decode(Bytes& buf);
  // Appends the frame and its 0x0A to `out`.
  static void encode(std::span<const std::uint8_t> frame, Bytes& out);
  // Bytes kept without a terminator before the oldest are dropped.
  static constexpr std::size_t kMaxBuffered = 64 * 1024;
};

}  // namespace orv_bg::comm::serial::codec
