#pragma once
// The package's error enumeration (fixed display texts).

#include <cstdint>
#include <optional>
#include <string>

namespace orv_ws::error {

class Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidPacketId,
    IncompletePacket,
    InvalidPacket,
    InvalidUtf8,
    InvalidBase64,
    InvalidUrl,
    InvalidUrlScheme,
    InvalidHandshake,
    IllegalActionBeforeOpen,
    InvalidJson,
    InvalidPoisonedLock,
    IncompleteIo,
    InvalidInteger,
    InvalidAttachmentPacketType,
    InvalidAction,
  };

  // `detail`: the carried number or text (the carried error's text for the
  // kinds wrapping another error).
  Error(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}  // NOLINT
  static Error packet_id(std::uint8_t n) { return Error(Kind::InvalidPacketId, std::to_string(n)); }
  static Error attachment_packet_type(std::uint8_t n) {
    return Error(Kind::InvalidAttachmentPacketType, std::to_string(n));
  }

  Kind kind() const { return kind_; }
  std::string text() const;
  std::string debug() const;
  // The carried error's text for the kinds that wrap one.
  std::optional<std::string> source() const;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace orv_ws::error
