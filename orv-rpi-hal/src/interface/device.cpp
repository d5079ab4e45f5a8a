/*
 * Gives transmit records a uniform byte view and log text, and reduces a received v1 frame to the
 * offsets and ids that the devices dispatch on.
 */
#include "rpi_hal/interface/device.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orv_protocol/protocol/v1.hpp"

namespace rpi_hal::interface::device {

// The span borrows from the message, so it must not outlive it; a null shared pointer and an empty
// variant both give an empty span.
std::span<const uint8_t> bytes_of(const TransmitMessageType& t) {
  if (const auto* s = std::get_if<SharedBytes>(&t)) return *s ? std::span(**s) : std::span<const uint8_t>();
  if (const auto* v = std::get_if<Bytes>(&t)) return *v;
  return {};
}

std::string debug(const TransmitMessageType& t) {
  if (std::holds_alternative<SharedBytes>(t)) return fmt::format("Bytes({})", bytes_of(t));
  if (std::holds_alternative<Bytes>(t)) return fmt::format("Vec({})", bytes_of(t));
  return "None";
}

std::string UartTransmitMessage::debug() const {
  return fmt::format(
      "UartTransmitMessage {{ transmitted: {}, response_expected: {}, response_size: {}, "
      "response_timeout_ms: {}, received: {}, received_ticks: {} }}",
      interface::device::debug(transmitted), response_expected, response_size,
      response_timeout_ms ? fmt::format("Some({})", *response_timeout_ms) : "None",
      received && *received ? fmt::format("Some({})", **received) : "None",
      received_ticks ? fmt::format("Some({})", *received_ticks) : "None");
}

std::string debug(const MessageQueue& q) {
  std::string out = "[";
  for (const auto& m : q) {
    // A size above one means an entry already follows the opening bracket.
    if (out.size() > 1) out += ", ";
    out += m.debug();
  }
  return out + "]";
}

error::Result<ParsedFrame> parse_buffer(const uint8_t* buffer, size_t length) {
  namespace v1 = orv_protocol::protocol::v1;
  auto cmd = v1::parse_command(std::span<const uint8_t>(buffer, length));
  if (!cmd) return orv_util::err(error::Error(cmd.error()));
  const auto& m = cmd->markers;
  ParsedFrame p;
  p.payload_start = m.payload_marker.start;
  p.payload_end = m.payload_marker.end;
  p.command = m.command;
  p.message_id = m.message_id;
  p.device_id = m.device_id;
  // Ids from kKindDevice upwards collapse into that one kind, while lower ids are their own kind;
  // the exact id stays in p.command for the device's own switch.
  p.kind = m.command < kKindDevice ? m.command : kKindDevice;
  return p;
}

}  // namespace rpi_hal::interface::device
