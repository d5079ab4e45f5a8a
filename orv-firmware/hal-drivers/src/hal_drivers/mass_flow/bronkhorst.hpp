#pragma once
// Binary messages of Bronkhorst flow instruments:
//   ':' length node command [parameter groups | status code] CR LF
// where length counts the bytes after it up to the CR LF.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orv_util/result.hpp"

namespace hal_drivers::mass_flow::bronkhorst {

enum class Error : uint8_t { TooShort, TooManyParameters, TooLong, NoTerminator };

inline constexpr uint8_t kUnusedSlot = 0x61;
inline constexpr size_t kMaxParameters = 8;
inline constexpr size_t kMaxText = 29;

namespace command {
inline constexpr uint8_t kStatus = 0;
inline constexpr uint8_t kWriteWithStatus = 1;
inline constexpr uint8_t kSendParameter = 2;
inline constexpr uint8_t kWriteNoStatus = 3;
inline constexpr uint8_t kRequest = 4;
inline constexpr uint8_t kInvalid = 5;  // a received message without the leading ':'
}  // namespace command

// Bits 5-6 of the parameter byte.
enum class ValueType : uint8_t { Byte = 0, Short = 1, Long = 2, Text = 3 };

using ParsedValue = std::variant<uint8_t, uint16_t, uint32_t, std::string>;

// One parameter value as on the wire: numbers most significant byte first,
// a text without its length byte.
struct PacketData {
  ValueType type = ValueType::Byte;
  std::vector<uint8_t> bytes;

  // Missing bytes read as 0; a text keeps at most 29 characters.
  ParsedValue to_parsed_value() const;
  bool operator==(const PacketData&) const = default;
};

struct Parameter {
  uint8_t process = kUnusedSlot;    // bit 7: chaining flag, bits 0-6: process number
  uint8_t parameter = kUnusedSlot;  // bit 7: next is of the same process, 5-6: type, 0-4: number
  std::optional<PacketData> value;  // absent in requests

  static Parameter make(uint8_t process, uint8_t number, ValueType type,
                        std::optional<PacketData> value = std::nullopt);
  bool unused() const { return process == kUnusedSlot; }
  uint8_t process_number() const { return process & 0x7f; }
  uint8_t parameter_number() const { return parameter & 0x1f; }
  ValueType type() const { return static_cast<ValueType>((parameter >> 5) & 0x03); }
  bool operator==(const Parameter&) const = default;
};

struct Payload {
  uint8_t node = 0;
  uint8_t command = command::kStatus;
  uint8_t status = 0;                         // status messages: 1 to 35, else 0
  std::vector<Parameter> slots{Parameter{}};  // at most 8; unused slots are not sent

  bool operator==(const Payload&) const = default;
};

// Measured value: request of process 1, parameter 0 (two bytes).
Payload request_measure(uint8_t node);
// Setpoint: write with status reply of process 1, parameter 1, two bytes.
Payload write_setpoint(uint8_t node, uint16_t value);

// The message bytes, CR LF included. `TooLong` when the length does not fit a byte,
// `TooManyParameters` for more than eight slots.
orv_util::Result<std::vector<uint8_t>, Error> to_message(const Payload& payload);

// Reads one received message. Without the leading ':' the payload has command 5;
// the length must land on the CR LF.
orv_util::Result<Payload, Error> from_message(std::span<const uint8_t> message);

}  // namespace hal_drivers::mass_flow::bronkhorst
