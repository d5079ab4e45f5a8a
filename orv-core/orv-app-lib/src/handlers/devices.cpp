/*
 * Handles device requests by finding the user's device list, acting on it and answering through a
 * direct reply or through messages on the event channel. A device action is first checked against
 * the lab devices marked as missing, then routed to a device, whose answer may cause a
 * configuration push and messages to the interface. The two read requests reply directly to the
 * requester. Failures to read a payload become handler errors through one shared helper.
 */
#include "orv_app_lib/handlers/devices.hpp"

#include <spdlog/spdlog.h>

#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/lab_reports.hpp"
#include "orv_devices/devices.hpp"
#include "orv_events/request/messages.hpp"
#include "orv_events/response.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::handlers::devices");

namespace orv_app_lib::handlers::devices {

using common::json::Json;
using orv_events::events::GlobalEvent;
using orv_events::response::Response;
using orv_events::response::ResponseMessage;
namespace msgs = orv_events::request::messages;
namespace events = orv_events::events;

namespace {

// {"device": {..., "type": ...}}
common::json::Result<Json> device_record(const orv_types::device::Device& device) {
  auto fields = device.to_json();
  if (!fields) return orv_util::err(std::move(fields).error());
  Json record = Json::object();
  record["device"] = std::move(fields).value();
  return record;
}

// Pushes the device's whole record to the user's room while the device is held.
void push_device_config(const UserId& user_id, orv_types::device::DeviceList devices, std::uint8_t id,
                        const events::Sender& sender) {
  auto device = devices.get_mut(id);
  // Both tests are needed: the lookup can fail, and an entry that is found can hold no device.
  if (!device || !(*device)->device) return;
  auto record = device_record(*(*device)->device);
  if (!record) return;
  auto text = ResponseMessage{Response::GetDevice, std::move(record).value()}.to_text();
  if (!text) return;
  auto sent = events::send(sender, events::messages::TxWebSocketMessage{user_id, std::move(text).value()});
  // A failed push is logged and nothing more, so the caller still sends the interface messages and
  // acknowledges the action.
  if (!sent) ORV_LOG->info("{}", sent.error().debug());
}

// Turns a decoding failure into the handler's error type, so each caller can return it as it is.
template <class T>
orv_util::Result<T, Error> read_payload(const HandlerMessage& message) {
  auto r = common::json::from_value<T>(message.request.payload);
  if (!r) return orv_util::err(error::to_error(r.error()));
  return std::move(r).value();
}

// The id of an action for a lab device that stopped answering or whose port
// failed (marked from that instant, whether or not the lab's list still
// holds it); none for any other action.
std::optional<std::uint8_t> missing_lab_device(const HandlerMessage& message,
                                               const orv_types::device::DeviceList& devices) {
  if (!message.user_id.is_lab() || !message.request.payload.is_object()) return std::nullopt;
  const auto it = message.request.payload.find("device_id");
  // Ids must be unsigned and fit in eight bits: 255 is accepted, while 256, -1 or "3" give none.
  // Such a request goes on to the normal routing, as does one without an id. The range test comes
  // before the cast, which would otherwise turn 256 into 0.
  if (it == message.request.payload.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 255)
    return std::nullopt;
  const auto id = static_cast<std::uint8_t>(it->get<std::uint64_t>());
  if (!devices.is_missing(id)) return std::nullopt;
  return id;
}

}  // namespace

HandlerResult handle_device_action(HandlerMessage message) {
  auto devices = message.state.get_device_list(message.user_id);
  if (const auto missing = missing_lab_device(message, devices)) {
    // Nothing is sent; the lab hears why, counted with the links' reports. A
    // recipe still has its acknowledgement.
    if (auto text = message.state.lab_reports()->add(*missing, "missing",
                                                     "device " + std::to_string(*missing) + " is missing",
                                                     std::chrono::steady_clock::now())) {
      // Reached only when the report counter returned a text; otherwise the action is dropped
      // without a new log line or message.
      orv_util::log::from_source(*ORV_LOG, spdlog::level::err, "missing lab devices", "{}", *text);
      if (auto r = report_lab_error(*text, message.state.channels().sender); !r)
        return orv_util::err(std::move(r).error());
    }
    HandlerResponse r;
    // Only requests that came over TCP are acknowledged here; others get an empty response.
    if (std::holds_alternative<TcpSource>(message.source)) r.ack(Request::DeviceAction);
    return r;
  }
  auto routed = orv_devices::json_to_interface_message(message.request.payload, devices);
  if (!routed) return orv_util::err(error::to_error(routed.error()));
  // The routing succeeded but gave no result, so the response is empty and carries no
  // acknowledgement.
  if (!*routed) return HandlerResponse{};
  auto& [response, handled_by] = **routed;
  const auto sender = message.state.channels().sender;
  // The changed record goes out before the interface messages. It is looked up by the id of the
  // device that handled the action.
  if (response.config_changed) push_device_config(message.user_id, devices, handled_by, sender);
  if (response.messages) {
    for (auto& m : *response.messages) {
      // The first failed send ends the handler: messages before it are already out, the rest are
      // not sent, and the action is not acknowledged.
      auto sent = events::send(sender, GlobalEvent::send_interface_data(std::move(m)));
      if (!sent) return orv_util::err(error::to_error(sent.error()));
    }
  }
  HandlerResponse r;
  r.ack(Request::DeviceAction);
  return r;
}

HandlerResult handle_get_device(HandlerMessage message) {
  auto payload = read_payload<msgs::GetDeviceMessage>(message);
  if (!payload) return orv_util::err(std::move(payload).error());
  auto devices = message.state.get_device_list(message.user_id);
  auto device = devices.get(payload->device_id);
  // An unknown device is not an error: the requester gets an empty response without a reply.
  if (!device || !(*device)->device) return HandlerResponse{};
  auto record = device_record(*(*device)->device);
  if (!record) return orv_util::err(error::to_error(record.error()));
  auto text = ResponseMessage{Response::GetDevice, std::move(record).value()}.to_text();
  if (!text) return orv_util::err(error::to_error(text.error()));
  HandlerResponse r;
  r.reply = std::move(text).value();
  return r;
}

// Follows the same path as handle_get_device but replies with the device's live form, together
// with its id and the user.
HandlerResult handle_get_device_live(HandlerMessage message) {
  auto payload = read_payload<msgs::GetDeviceLiveMessage>(message);
  if (!payload) return orv_util::err(std::move(payload).error());
  auto devices = message.state.get_device_list(message.user_id);
  auto device = devices.get(payload->device_id);
  if (!device || !(*device)->device) return HandlerResponse{};
  orv_events::response::GetDeviceLivePayloadMessage live{payload->device_id, message.user_id,
                                                         (*device)->device->into_live()};
  auto text = live.to_text();
  if (!text) return orv_util::err(error::to_error(text.error()));
  HandlerResponse r;
  r.reply = std::move(text).value();
  return r;
}

// Clears nothing itself: it passes the request on as an event that names the user, and reports
// success once the event is sent.
HandlerResult handle_clear_device_recordable(HandlerMessage message) {
  auto payload = read_payload<msgs::ClearDeviceRecordablesMessage>(message);
  if (!payload) return orv_util::err(std::move(payload).error());
  auto sent = events::send(message.state.channels().sender,
                           events::messages::ClearDeviceRecordableMessage{message.user_id, std::move(payload).value()});
  if (!sent) return orv_util::err(error::to_error(sent.error()));
  return HandlerResponse{};
}

HandlerResult handle_refresh_devices(HandlerMessage message) {
  message.state.setup(UserId::lab()).devices().clear();
  auto payload = read_payload<msgs::RefreshDevicesMessage>(message);
  if (!payload) return orv_util::err(std::move(payload).error());
  // A missing force field counts as false, so the reset event is sent only on explicit request.
  if (payload->force.value_or(false)) {
    auto sent = events::send(message.state.channels().sender, GlobalEvent::reset_lab_devices());
    if (!sent) return orv_util::err(error::to_error(sent.error()));
  }
  return HandlerResponse{};
}

// Takes a bare device id instead of a request message, and addresses the notice to the lab user.
HandlerResult handle_missing_lab_device(std::uint8_t device_id, const state::AppState& state) {
  const orv_events::response::MissingLabDevicePayloadMessage payload{device_id, UserId::lab()};
  auto sent = send_websocket_tx_message(std::string(orv_events::response::to_str(Response::MissingLabDevice)),
                                        orv_events::response::to_text(payload), UserId::lab(), state.channels().sender);
  if (!sent) return orv_util::err(std::move(sent).error());
  return HandlerResponse{};
}

}  // namespace orv_app_lib::handlers::devices
