#pragma once
// Messages for device links: one protocol frame for one device, or a
// simulation tick.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/device/device_base.hpp"
#include "common/interface/error.hpp"
#include "orv_protocol/data.hpp"
#include "orv_util/result.hpp"

namespace common::interface {

using orv_protocol::data::Data;
using Instant = std::chrono::steady_clock::time_point;

struct Message {
  common::types::user::UserId user_id = common::types::user::UserId::lab();
  std::uint8_t device_id = 0;
  Data data;
  std::optional<std::chrono::nanoseconds> interval;
  // A stop command: a link never gives it up to make room for newer commands.
  bool stop = false;

  // Appends all bytes or, when they do not fit, none (ProtocolError).
  orv_util::Status<error::Error> write_data(std::span<const std::uint8_t> bytes);
  std::string debug() const;
  bool operator==(const Message&) const = default;
};

struct EthernetMessage {
  Message message;
  bool operator==(const EthernetMessage&) const = default;
};
struct SerialMessage {
  Message message;
  bool operator==(const SerialMessage&) const = default;
};
struct CanMessage {
  Message message;
  bool operator==(const CanMessage&) const = default;
};
// A frame for a device of the on-board peripheral layer; no owner.
struct ProtocolCommandMessage {
  std::uint8_t device_id = 0;
  Data data;
  bool operator==(const ProtocolCommandMessage&) const = default;
};
struct SimTick {
  Instant instant{};
  bool operator==(const SimTick&) const = default;
};
struct VirtualMessage {
  bool operator==(const VirtualMessage&) const = default;
};

class InterfaceMessage {
 public:
  using Variant =
      std::variant<EthernetMessage, SerialMessage, SimTick, CanMessage, ProtocolCommandMessage, VirtualMessage>;

  InterfaceMessage(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  template <class M, class... A>
  explicit InterfaceMessage(std::in_place_type_t<M> t, A&&... a) : v_(t, M{std::forward<A>(a)...}) {}

  // The message for the header's link, with an empty buffer (Sim: stamped now).
  static InterfaceMessage from(const common::device::DeviceBase& base);
  // The same with the given buffer; Sim and Virtual drop it.
  static InterfaceMessage from(const common::device::DeviceBase& base, const Data& data);
  // A Sim message stamped with the current instant.
  static InterfaceMessage tick();

  // Appends to the carried buffer; DataError for Sim and Virtual, ProtocolError
  // (buffer unchanged) when the bytes do not fit.
  orv_util::Status<error::Error> write_data(std::span<const std::uint8_t> bytes);
  // The carried buffer; empty for Sim and Virtual.
  Data into_data() const;
  // Marks a device link's message as a stop command; Sim, Virtual and board
  // messages are left as they are.
  void mark_stop();

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  std::string debug() const;
  bool operator==(const InterfaceMessage&) const = default;

 private:
  Variant v_;
};

}  // namespace common::interface
