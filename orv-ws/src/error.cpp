/*
 * Turns an error value into three strings: a sentence for display, a compact name with its detail
 * for debugging, and the wrapped error's text where there is one. Each result is chosen by kind_,
 * with detail_ as the variable part, and the object is not changed. A new kind therefore needs a
 * name in the table and a decision in each switch.
 */
#include "orv_ws/error.hpp"

#include <array>
#include <string_view>

namespace orv_ws::error {

namespace {
// Indexed by the numeric value of Kind, so the order must be that of the enum: InvalidPacketId is
// 0, InvalidAction is 14. A kind inserted in the middle shifts the names after it.
constexpr std::array<std::string_view, 15> kNames = {"InvalidPacketId",
                                                     "IncompletePacket",
                                                     "InvalidPacket",
                                                     "InvalidUtf8",
                                                     "InvalidBase64",
                                                     "InvalidUrl",
                                                     "InvalidUrlScheme",
                                                     "InvalidHandshake",
                                                     "IllegalActionBeforeOpen",
                                                     "InvalidJson",
                                                     "InvalidPoisonedLock",
                                                     "IncompleteIo",
                                                     "InvalidInteger",
                                                     "InvalidAttachmentPacketType",
                                                     "InvalidAction"};

// Lists the kinds that have no detail; a kind not listed is printed with parentheses, even around
// an empty detail.
bool carries(Error::Kind k) {
  using K = Error::Kind;
  switch (k) {
    case K::IncompletePacket:
    case K::InvalidPacket:
    case K::IllegalActionBeforeOpen:
    case K::InvalidPoisonedLock: return false;
    default: return true;
  }
}
}  // namespace

std::string Error::text() const {
  using K = Kind;
  switch (kind_) {
    case K::InvalidPacketId: return "Invalid packet id: " + detail_;
    case K::IncompletePacket: return "Error while parsing an incomplete packet";
    case K::InvalidPacket: return "Got an invalid packet which did not follow the protocol format";
    case K::InvalidUtf8: return "An error occurred while decoding the utf-8 text: " + detail_;
    case K::InvalidBase64: return "An error occurred while encoding/decoding base64: " + detail_;
    case K::InvalidUrl: return "Invalid Url during parsing";
    case K::InvalidUrlScheme: return "Invalid Url Scheme: " + detail_;
    case K::InvalidHandshake: return "Got illegal handshake response: " + detail_;
    case K::IllegalActionBeforeOpen: return "Called an action before the connection was established";
    case K::InvalidJson: return "string is not json serializable: " + detail_;
    case K::InvalidPoisonedLock: return "A lock was poisoned";
    case K::IncompleteIo: return "Got an IO-Error: " + detail_;
    case K::InvalidInteger: return "Error while parsing an integer";
    case K::InvalidAttachmentPacketType: return "Invalid packet type while reading attachments";
    case K::InvalidAction: return "Invalid action: " + detail_;
  }
  // Reached only with a value outside the enum, since the switch handles all its kinds.
  return {};
}

// InvalidInteger with detail "x" gives "InvalidInteger(x)", although text() leaves that detail
// out; InvalidPacket gives the bare name.
std::string Error::debug() const {
  std::string s(kNames[static_cast<std::size_t>(kind_)]);
  if (carries(kind_)) s += "(" + detail_ + ")";
  return s;
}

// A plain number or text, as in InvalidPacketId or InvalidUrlScheme, is not an error of its own
// and gives nullopt.
std::optional<std::string> Error::source() const {
  using K = Kind;
  switch (kind_) {
    case K::InvalidUtf8:
    case K::InvalidBase64:
    case K::InvalidUrl:
    case K::InvalidJson:
    case K::IncompleteIo:
    case K::InvalidInteger: return detail_;
    default: return std::nullopt;
  }
}

}  // namespace orv_ws::error
