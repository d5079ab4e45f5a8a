/*
 * Names, prints and sends global events. GlobalEvent::debug() joins the kind's name from a table
 * with the payload's text, which payload_debug chooses by the type held in the variant. send()
 * moves an event into shared immutable storage and offers it to the broadcast channel; on failure
 * the same event travels back inside the error, whose debug text can print it.
 */
#include "orv_events/events.hpp"

#include <array>

#include "orv_events/response.hpp"

namespace orv_events::events {

namespace {

// Indexed by the numeric value of GlobalEvent::Kind, so the order has to follow the enum. A kind
// inserted in the enum without its name here would shift the names of the kinds after it.
constexpr std::array<std::string_view, 20> kNames = {
    "AddCommWorker",
    "AddDevice",
    "ClearDeviceRecordables",
    "ClearUserRecordables",
    "DeleteDevice",
    "DeviceRecordableUpdated",
    "Estop",
    "HandleInterfaceData",
    "InterfaceError",
    "MissingDevice",
    "ResetLabDevices",
    "Restart",
    "RxTcpSocket",
    "SendInterfaceData",
    "Shutdown",
    "StopAllWorkers",
    "StopCommWorker",
    "TxTcpSocket",
    "TxWebSocket",
    "UserRecordableUpdated",
};

// An empty optional gives None and 7 gives Some(7); to_string promotes the byte to int, so it
// prints as a number and not as a character.
std::string opt_u8(const std::optional<std::uint8_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

// {"4":{...},"2":{...}}: the entries in their own order.
std::string recorded_debug(const messages::RecordedValues& data) {
  std::string s = "{";
  for (const auto& [id, value] : data) {
    // The opening brace already makes the length 1, so a longer string means an entry has been
    // written and a comma is due.
    if (s.size() > 1) s += ",";
    s += "\"" + std::to_string(id) + "\":" + common::json::dump(value.to_json());
  }
  return s + "}";
}
std::string opt_text(const std::optional<std::string>& v) {
  return v ? "Some(" + common::json::quote(*v) + ")" : "None";
}
std::string params_debug(const std::vector<orv_param::Param>& ps) { return common::json::to_string(ps); }

// std::visit instantiates the lambda for each alternative and if constexpr keeps the one branch
// that fits, so a branch can use members that other payloads lack. The explicit std::string return
// type lets branches return different string-like expressions.
std::string payload_debug(const GlobalEvent::Variant& v) {
  using namespace messages;
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // WorkerId is parameterised by the kind, so two events that both carry a bare id are still
        // distinct types. An id of 4 ends up as AddCommWorker(4).
        if constexpr (std::is_same_v<P, GlobalEvent::WorkerId<GlobalEvent::Kind::AddCommWorker>> ||
                      std::is_same_v<P, GlobalEvent::WorkerId<GlobalEvent::Kind::StopCommWorker>> ||
                      std::is_same_v<P, GlobalEvent::MissingDeviceId>) {
          return std::to_string(p.id);
        } else if constexpr (std::is_same_v<P, AddDeviceMessage>) {
          return "AddDeviceMessage { user_id: " + p.user_id.debug() + ", device_id: " + opt_u8(p.device_id) +
                 ", mapping: " + p.mapping.debug() + ", name: " + opt_text(p.name) +
                 ", interface: " + std::string(common::interface::to_str(p.interface)) +
                 ", defaults: " + p.defaults.debug() + ", virtual_device_id: " + opt_u8(p.virtual_device_id) +
                 ", json: " + (p.json ? "Some(" + common::json::dump(*p.json) + ")" : std::string("None")) + " }";
        } else if constexpr (std::is_same_v<P, ClearDeviceRecordableMessage>) {
          return "ClearDeviceRecordableMessage { user_id: " + p.user_id.debug() +
                 ", message: " + common::json::to_string(p.message) + " }";
        } else if constexpr (std::is_same_v<P, ClearUserRecordableMessage>) {
          // The optional bool has three states, so presence is tested before the value: absent
          // gives None, a held false gives Some(false).
          return "ClearUserRecordableMessage { user_id: " + p.user_id.debug() +
                 ", all: " + (p.all ? (*p.all ? "Some(true)" : "Some(false)") : "None") +
                 ", params: " + (p.params ? common::json::to_string(*p.params) : std::string("None")) + " }";
        } else if constexpr (std::is_same_v<P, DeleteDeviceMessage>) {
          return "DeleteDeviceMessage { user_id: " + p.user_id.debug() + ", device_id: " + std::to_string(p.device_id) +
                 " }";
        } else if constexpr (std::is_same_v<P, DeviceRecordableUpdatedMessage>) {
          return "DeviceRecordableUpdatedMessage { user_id: " + p.user_id.debug() +
                 ", device_id: " + std::to_string(p.device_id) + ", data: " + recorded_debug(p.data) + " }";
        } else if constexpr (std::is_same_v<P, EstopMessage>) {
          return "EstopMessage { user_id: " + p.user_id.debug() + ", device_id: " + opt_u8(p.device_id) + " }";
        } else if constexpr (std::is_same_v<P, GlobalEvent::InterfaceData>) {
          std::string s = "[";
          // The separator goes before each message except the first, so a and b print as [a, b]
          // and an empty list as [].
          for (std::size_t i = 0; i < p.messages.size(); ++i) s += (i ? ", " : "") + p.messages[i].debug();
          return s + "]";
        } else if constexpr (std::is_same_v<P, InterfaceErrorSource>) {
          // Indexed by the value of p.kind, so the order must match that enum; value 1 with id 3
          // prints as Serial(3).
          static constexpr std::array<std::string_view, 6> k = {"Ethernet", "Serial", "Sim", "Can", "Pal", "Virtual"};
          return std::string(k[static_cast<std::size_t>(p.kind)]) + "(" + std::to_string(p.id) + ")";
        } else if constexpr (std::is_same_v<P, RxTcpSocketMessage>) {
          return messages::debug(p);
        } else if constexpr (std::is_same_v<P, GlobalEvent::OutgoingFrame>) {
          return p.message->debug();
        } else if constexpr (std::is_same_v<P, TxTcpSocketMessage>) {
          return "TxTcpSocketMessage { client_address: " +
                 (p.client_address ? "Some(" + p.client_address->to_string() + ")" : std::string("None")) +
                 ", user_id: " + p.user_id.debug() + ", response: " +
                 (p.response ? "Some(" + std::string(response::debug_name(*p.response)) + ")" : std::string("None")) +
                 ", payload: " + common::json::quote(p.payload) + " }";
        } else if constexpr (std::is_same_v<P, TxWebSocketMessage>) {
          return "TxWebSocketMessage { user_id: " + p.user_id.debug() + ", payload: " + common::json::quote(p.payload) +
                 " }";
        } else if constexpr (std::is_same_v<P, UserRecordableUpdatedMessage>) {
          return "UserRecordableUpdatedMessage { user_id: " + p.user_id.debug() + ", data: " + params_debug(p.data) +
                 " }";
        } else {
          // An empty string means there is no payload to print, and GlobalEvent::debug() then
          // shows the name without parentheses.
          return {};
        }
      },
      v);
}

}  // namespace

std::string messages::debug(const RxTcpSocketMessage& m) {
  return "RxTcpSocketMessage { client_address: " + m.client_address.to_string() + ", user_id: " + m.user_id.debug() +
         ", data: " + common::json::quote(m.data) + " }";
}

std::string_view kind_name(GlobalEvent::Kind k) { return kNames[static_cast<std::size_t>(k)]; }

std::string GlobalEvent::debug() const {
  const auto name = std::string(kind_name(kind()));
  const auto payload = payload_debug(v_);
  return payload.empty() ? name : name + "(" + payload + ")";
}

orv_util::Status<error::Error> send(const Sender& tx, GlobalEvent event) {
  auto shared = std::make_shared<const GlobalEvent>(std::move(event));
  // The local pointer is still held after the attempt, so a failed send can move the event into
  // the error without copying it.
  if (!tx.try_send_shared(shared)) return orv_util::err(error::Error::channel_send(std::move(shared)));
  return orv_util::Ok{};
}

GlobalChannels::GlobalChannels(std::size_t capacity) : GlobalChannels(broadcast::channel<GlobalEvent>(capacity)) {}

}  // namespace orv_events::events
