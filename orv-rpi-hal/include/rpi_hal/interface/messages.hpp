#pragma once
// Messages exchanged with the peripheral layer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orv_protocol/data.hpp"
#include "rpi_hal/interface/config.hpp"
#include "rpi_hal/periphs/mio.hpp"

namespace rpi_hal::interface::messages {

// Announcement of one peripheral-layer device.
struct CreateDeviceMessage {
  uint8_t device_id = 255;
  std::string name;
  config::PeriphConfig config;
  bool operator==(const CreateDeviceMessage&) const = default;
};

// Frames for the server, each with its peripheral index.
struct ProtocolCommandMessages {
  std::vector<std::pair<orv_protocol::data::Data, uint8_t>> messages;
  static ProtocolCommandMessages make(uint8_t periph_index, const orv_protocol::data::Data& frame) {
    return ProtocolCommandMessages{{{frame, periph_index}}};
  }
};

// One optional analog-channel command per channel (mio0, mio1, mio2).
struct PeripheralCommand {
  std::array<std::optional<periphs::mio::MioCommand>, 3> mio;
};

struct Boot {};
struct Estop {};

using PalMessage =
    std::variant<ProtocolCommandMessages, std::vector<CreateDeviceMessage>, PeripheralCommand, Boot, Estop>;

inline PalMessage new_protocol_command(uint8_t periph_index, const orv_protocol::data::Data& frame) {
  return ProtocolCommandMessages::make(periph_index, frame);
}

}  // namespace rpi_hal::interface::messages
