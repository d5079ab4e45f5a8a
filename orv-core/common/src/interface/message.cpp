/*
 * Wraps the messages of the different device interfaces in one variant and gives them common
 * operations. A message is built from a device's base record, filled through write_data and read
 * back through into_data. Ethernet, serial and CAN messages share the Message struct, protocol
 * commands carry only a device id and data, and ticks and virtual messages have no payload. Each
 * operation visits the variant and picks its behaviour by these groups at compile time.
 */
#include "common/interface/message.hpp"

namespace common::interface {
namespace {

// Translates the buffer's own error into a protocol error, so callers see a single error type.
orv_util::Status<error::Error> append(Data& d, std::span<const std::uint8_t> bytes) {
  auto r = d.extend_from_slice(bytes);
  if (!r) {
    const auto& e = r.error();
    return orv_util::err(
        error::Error::protocol(common::error::ForeignError::of(e, e.debug_string(), e.debug_string())));
  }
  return orv_util::Ok{};
}

// Prints the interval in nanoseconds: 5 ms becomes "Some(5000000ns)", and an absent one "None".
std::string interval_debug(const std::optional<std::chrono::nanoseconds>& i) {
  if (!i) return "None";
  return "Some(" + std::to_string(i->count()) + "ns)";
}

}  // namespace

orv_util::Status<error::Error> Message::write_data(std::span<const std::uint8_t> bytes) { return append(data, bytes); }

// The stop flag is not part of this text, so a stopped message prints the same as a running one.
std::string Message::debug() const {
  return "Message { user_id: " + user_id.debug() + ", device_id: " + std::to_string(device_id) +
         ", data: " + data.debug_string() + ", interval: " + interval_debug(interval) + " }";
}

InterfaceMessage InterfaceMessage::from(const common::device::DeviceBase& base) { return from(base, Data{}); }

// Picks the variant from the device's interface. The payload is copied for Ethernet, Serial, Can
// and Pal, and is dropped for Virtual and Sim, which have nowhere to keep it.
InterfaceMessage InterfaceMessage::from(const common::device::DeviceBase& base, const Data& data) {
  // A lambda, so that the Message and its copy of data are built only in the branches that use it.
  auto msg = [&] { return Message{base.user_id, base.device_id, data, std::nullopt}; };
  switch (base.interface) {
    case Interface::Ethernet: return InterfaceMessage(std::in_place_type<EthernetMessage>, msg());
    case Interface::Serial: return InterfaceMessage(std::in_place_type<SerialMessage>, msg());
    case Interface::Can: return InterfaceMessage(std::in_place_type<CanMessage>, msg());
    case Interface::Pal: return InterfaceMessage(std::in_place_type<ProtocolCommandMessage>, base.device_id, data);
    case Interface::Virtual: return InterfaceMessage(std::in_place_type<VirtualMessage>);
    case Interface::Sim: break;
  }
  // Reached for Sim, and also for a value outside the listed enumerators, so every path returns a
  // message.
  return tick();
}

InterfaceMessage InterfaceMessage::tick() {
  // steady_clock suits measuring elapsed time between ticks; its value is no calendar time.
  return InterfaceMessage(std::in_place_type<SimTick>, std::chrono::steady_clock::now());
}

// Appends to the payload, so repeated calls accumulate. Ticks and virtual messages answer with a
// data error because they have no buffer.
orv_util::Status<error::Error> InterfaceMessage::write_data(std::span<const std::uint8_t> bytes) {
  return std::visit(
      [&](auto& m) -> orv_util::Status<error::Error> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SimTick> || std::is_same_v<M, VirtualMessage>) {
          return orv_util::err(error::Error::data());
        } else if constexpr (std::is_same_v<M, ProtocolCommandMessage>) {
          return append(m.data, bytes);
        } else {
          // The fallback expects a message member, so a new variant type without one fails to
          // compile here and in into_data until it gets its own branch.
          return m.message.write_data(bytes);
        }
      },
      v_);
}

// Returns a copy and leaves the message intact despite the name. An empty result can mean an empty
// payload or a type that has none.
Data InterfaceMessage::into_data() const {
  return std::visit(
      [](const auto& m) -> Data {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SimTick> || std::is_same_v<M, VirtualMessage>) {
          return Data{};
        } else if constexpr (std::is_same_v<M, ProtocolCommandMessage>) {
          return m.data;
        } else {
          return m.message.data;
        }
      },
      v_);
}

// Sets the flag on the three types that hold a Message and silently does nothing for the rest. A
// type added to the variant is also ignored here unless it is listed.
void InterfaceMessage::mark_stop() {
  std::visit(
      [](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, EthernetMessage> || std::is_same_v<M, SerialMessage> ||
                      std::is_same_v<M, CanMessage>)
          m.message.stop = true;
      },
      v_);
}

// The last branch stands for VirtualMessage but catches any unlisted type, so a new one would
// print as "Virtual" without a compile error.
std::string InterfaceMessage::debug() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, EthernetMessage>)
          return "Ethernet(EthernetMessage { message: " + m.message.debug() + " })";
        else if constexpr (std::is_same_v<M, SerialMessage>)
          return "Serial(SerialMessage { message: " + m.message.debug() + " })";
        else if constexpr (std::is_same_v<M, CanMessage>)
          return "Can(CanMessage { message: " + m.message.debug() + " })";
        else if constexpr (std::is_same_v<M, ProtocolCommandMessage>)
          return "Pal(ProtocolCommandMessage { device_id: " + std::to_string(m.device_id) +
                 ", data: " + m.data.debug_string() + " })";
        else if constexpr (std::is_same_v<M, SimTick>)
          return "Sim(Instant(" + std::to_string(m.instant.time_since_epoch().count()) + "))";
        else
          return "Virtual";
      },
      v_);
}

}  // namespace common::interface
