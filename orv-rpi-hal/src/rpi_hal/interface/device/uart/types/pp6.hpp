/*
 * Declares a driver that turns motor messages into UART exchanges for six pumps sharing one serial
 * line. OrvPal queues the batches from boot, handle_command and handle_estop at high priority and
 * the polls at low priority, then hands the answers to update.
 */
#pragma once
// Six-channel pump board: six pump heads on one TMCM-6214 stepper module.

#include <array>
#include <cstdint>
#include <utility>

#include "hal_drivers/motor_control/tmc/tmcm6214.hpp"
#include "hal_drivers/pump/peristaltic/ppx.hpp"
#include "rpi_hal/interface/device.hpp"

namespace rpi_hal::interface::device::uart::types::pp6 {

namespace tmcm = hal_drivers::motor_control::tmc::tmcm6214;
using hal_drivers::motor_control::tmc::MotorIndex;

inline constexpr uint64_t kReplyTimeoutMs = 50;

class Device final : public UartDevice {
 public:
  // One entry per pump; the config JSON is an array of the same length.
  std::array<hal_drivers::pump::peristaltic::ppx::Ppx, 6> ppx{};
  tmcm::TMCM6214 tmcm6214;
  std::pair<MotorIndex, uint64_t> ping_pointer{MotorIndex::One, 0};

  std::string debug_text() const override;
  rpi_hal::error::Result<MessageQueue> handle_command(device::DeviceBase& base, const orv_protocol::data::Data& frame,
                                                      ParsedFrame& parsed) override;
  rpi_hal::error::Result<std::optional<MessageQueue>> boot(uint64_t now_ms) override;
  rpi_hal::error::Result<std::optional<std::vector<UartTransmitMessage>>> generate_low_priority_messages(
      uint64_t now_ms) override;
  rpi_hal::error::Status update(MessageQueue& rx_queue) override;
  // With a batch returned, OrvPal::estop empties the high-priority queue and abandons the open
  // exchange before queuing it; nullopt would leave both as they are.
  rpi_hal::error::Result<std::optional<MessageQueue>> handle_estop() override;
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_status_data(uint8_t device_id,
                                                                                        uint64_t now_ms) const override;
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_set_config_data(
      const device::DeviceBase& base) const override;
  Type as_type() const override { return Type::Pp6; }
  // Runs before the device is registered, so an error here rejects the whole device.
  rpi_hal::error::Status update_from_config_json(const std::optional<nlohmann::json>& value) override;
  std::optional<nlohmann::json> to_config_json() const override;
  // False makes transmit_step drop one reply's length of bytes and test what follows, so a late
  // answer to an earlier request is not taken for this one.
  bool reply_matches(const UartTransmitMessage& pending, std::span<const uint8_t> reply) const override;

  // Commands of a motor message as UART exchanges; nothing for a
  // non-motion message.
  rpi_hal::error::Result<std::optional<MessageQueue>> messages_to_uart_messages(const tmcm::MotorMessage& message);

 private:
  MessageQueue device_command(const orv_protocol::data::Data& frame, const ParsedFrame& parsed);
};

UartTransmitMessage to_uart_message(const tmcm::Tmcm6214Command& command);

}  // namespace rpi_hal::interface::device::uart::types::pp6
