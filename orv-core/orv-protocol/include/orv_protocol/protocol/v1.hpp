#pragma once
// Device protocol v1: frame writer and reader, housekeeping payloads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orv_protocol/codec.hpp"
#include "orv_protocol/data.hpp"
#include "orv_protocol/error.hpp"
#include "orv_util/result.hpp"

namespace orv_protocol::protocol::v1 {

inline constexpr size_t kHeaderSize = 11;
inline constexpr size_t kMaxPayload = data::Data::kCapacity - kHeaderSize;  // 4085
inline constexpr uint8_t kStartByte = 0x01;
inline constexpr uint8_t kBroadcastId = 255;

// Generic command ids; ids from 256 up are per device kind.
namespace command_id {
inline constexpr uint16_t kDiscovery = 0;
inline constexpr uint16_t kSetConfig = 1;
inline constexpr uint16_t kStatus = 6;
inline constexpr uint16_t kIdAssignment = 7;
inline constexpr uint16_t kReset = 8;
inline constexpr uint16_t kEmergencyStop = 10;
}  // namespace command_id

// A byte range [start, end) of a buffer.
struct Marker {
  size_t start = 0;
  size_t end = 0;
  std::optional<std::span<const uint8_t>> get(std::span<const uint8_t> bytes) const {
    if (end < start || end > bytes.size()) return std::nullopt;
    return bytes.subspan(start, end - start);
  }
  std::string debug_string() const;
  bool operator==(const Marker&) const = default;
};

struct Markers {
  uint8_t device_id = 0;
  uint16_t command = 0;
  uint16_t message_id = 0;
  Marker payload_marker;
  std::optional<std::span<const uint8_t>> get_payload(std::span<const uint8_t> bytes) const {
    return payload_marker.get(bytes);
  }
  std::string debug_string() const;
  bool operator==(const Markers&) const = default;
};

// The reader's result: what was found and a copy of the whole input.
struct CommandV1 {
  Markers markers;
  data::Data buffer;
  std::string debug_string() const;
};

// Writes a u16 pair (marker, high, low) at p.
void write_marked_u16(uint8_t* p, uint16_t v);
// Reads a u16 pair written by the marker rule.
uint16_t read_marked_u16(const uint8_t* p);
// Sum mod 65536 from the start byte, skipping offsets 5..10, stopping before
// the first 0x00 among the summed bytes.
uint16_t checksum(std::span<const uint8_t> frame);

// Parses the first frame in the bytes (only the first 0x01 is tried).
orv_util::Result<CommandV1, error::Error> parse_command(std::span<const uint8_t> bytes);

// Decodes the payload of a parsed frame into the named record.
template <class T>
orv_util::Result<T, error::Error> decode_payload(const CommandV1& cmd) {
  auto p = cmd.markers.get_payload(cmd.buffer.span());
  if (!p) return orv_util::err(error::Error::encoding(error::EncodingError::UnexpectedEnd));
  return decode_stuffed<T>(*p);
}

// Discovery announcement a device sends with command 0.
struct EdsPayload {
  std::string device_type;
  uint32_t random_id = 0;
  std::optional<uint8_t> requested_id;
  uint16_t interval_ms = 0;
  ORV_FIELDS(device_type, random_id, requested_id, interval_ms)
  bool operator==(const EdsPayload&) const = default;
};

// Sent with command 8.
struct ResetPayload {
  bool initial = false;
  uint32_t duration_ms = 0;
  ORV_FIELDS(initial, duration_ms)
  bool operator==(const ResetPayload&) const = default;
};

// Sent with command 7.
struct IdAssignmentPayload {
  uint8_t device_id = 0;
  uint32_t random_id = 0;
  uint8_t shared_bus = 0;
  ORV_FIELDS(device_id, random_id, shared_bus)
  bool operator==(const IdAssignmentPayload&) const = default;
};

// The empty record (status request, emergency stop): encodes as 01 00.
struct Empty {
  auto orv_fields() { return std::tie(); }
  auto orv_fields() const { return std::tie(); }
  bool operator==(const Empty&) const = default;
};

}  // namespace orv_protocol::protocol::v1
