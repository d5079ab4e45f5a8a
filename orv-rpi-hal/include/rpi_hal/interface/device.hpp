#pragma once
// Framework of the UART instrument drivers: one exchange on a UART, the
// device-side frame reader and the driver interface.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orv_protocol/data.hpp"
#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/device/device.hpp"

namespace rpi_hal::interface::device {

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// None | Bytes (shared, immutable) | Vec (owned)
using TransmitMessageType = std::variant<std::monostate, SharedBytes, Bytes>;

std::span<const uint8_t> bytes_of(const TransmitMessageType& t);
std::string debug(const TransmitMessageType& t);

struct UartTransmitMessage {
  TransmitMessageType transmitted;
  bool response_expected = false;
  size_t response_size = 0;
  std::optional<uint64_t> response_timeout_ms;
  std::optional<SharedBytes> received;
  std::optional<uint64_t> received_ticks;

  static UartTransmitMessage send(Bytes bytes) {
    UartTransmitMessage m;
    m.transmitted = std::move(bytes);
    return m;
  }
  static UartTransmitMessage exchange(Bytes bytes, size_t reply_size, uint64_t timeout_ms) {
    UartTransmitMessage m;
    m.transmitted = std::move(bytes);
    m.response_expected = true;
    m.response_size = reply_size;
    m.response_timeout_ms = timeout_ms;
    return m;
  }
  static UartTransmitMessage incoming(Bytes bytes, uint64_t ticks) {
    UartTransmitMessage m;
    m.received = std::make_shared<const Bytes>(std::move(bytes));
    m.received_ticks = ticks;
    return m;
  }
  std::string debug() const;
};

using MessageQueue = std::deque<UartTransmitMessage>;
std::string debug(const MessageQueue& q);

// What parse_buffer found in a frame.
struct ParsedFrame {
  size_t payload_start = 0;
  size_t payload_end = 0;  // one past the payload's terminating 0x00
  uint16_t command = 0;
  uint16_t message_id = 0;
  uint8_t device_id = 0;
  uint16_t kind = 0;  // the command below 11, else 11 (device-specific)
  bool config_changed = false;
};

inline constexpr uint16_t kKindSetConfig = 1;
inline constexpr uint16_t kKindDevice = 11;

// Reads the first protocol-v1 frame among the first `length` bytes.
error::Result<ParsedFrame> parse_buffer(const uint8_t* buffer, size_t length);
inline error::Result<ParsedFrame> parse_buffer(const orv_protocol::data::Data& frame) {
  return parse_buffer(frame.data(), frame.size());
}
// The payload bytes of a parsed frame (COBS-stuffed, 0x00 included).
inline std::span<const uint8_t> payload_of(const orv_protocol::data::Data& frame, const ParsedFrame& p) {
  return frame.span().subspan(p.payload_start, p.payload_end - p.payload_start);
}

namespace uart::types {
enum class Type : uint8_t { Ohaus = 0, Pp6 = 1, SciPres = 2 };
}

// Interface of a UART instrument driver.
class UartDevice {
 public:
  virtual ~UartDevice() = default;
  virtual std::string debug_text() const = 0;

  virtual error::Result<MessageQueue> handle_command(device::DeviceBase& base, const orv_protocol::data::Data& frame,
                                                     ParsedFrame& parsed) = 0;
  virtual error::Result<std::optional<MessageQueue>> boot(uint64_t /*now_ms*/) { return std::optional<MessageQueue>{}; }
  virtual error::Result<std::optional<std::vector<UartTransmitMessage>>> generate_low_priority_messages(
      uint64_t /*now_ms*/) {
    return std::optional<std::vector<UartTransmitMessage>>{};
  }
  virtual error::Status update(MessageQueue& rx_queue) = 0;
  virtual error::Result<std::optional<MessageQueue>> handle_estop() { return std::optional<MessageQueue>{}; }
  virtual orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_status_data(
      uint8_t device_id, uint64_t now_ms) const = 0;
  virtual orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_set_config_data(
      const device::DeviceBase& base) const = 0;
  virtual uart::types::Type as_type() const = 0;
  virtual error::Status update_from_config_json(const std::optional<nlohmann::json>& /*value*/) {
    return orv_util::Ok{};
  }
  virtual std::optional<nlohmann::json> to_config_json() const { return nlohmann::json::object(); }
  virtual size_t hi_pri_queue_capacity() const { return 10; }
  virtual size_t lo_pri_queue_capacity() const { return 10; }
  // Whether `reply` answers `pending`; a reply that does not (a late one of
  // an abandoned exchange) is discarded by the transmit state machine.
  virtual bool reply_matches(const UartTransmitMessage& /*pending*/, std::span<const uint8_t> /*reply*/) const {
    return true;
  }
};

}  // namespace rpi_hal::interface::device
