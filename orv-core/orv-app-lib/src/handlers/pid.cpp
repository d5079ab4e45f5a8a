/*
 * Creates, updates and deletes a user's PID controllers and publishes the outcome. Each handler
 * decodes its payload, applies it to the user's controller list, turns what the list returns into
 * JSON text and hands that to publish_change. The first failing step ends the request, so nothing
 * is published for a change that was refused.
 */
#include "orv_app_lib/handlers/pid.hpp"

#include "orv_app_lib/error_from.hpp"
#include "orv_events/response.hpp"
#include "orv_types/pid/list.hpp"

namespace orv_app_lib::handlers::pid {

using common::json::Json;
using orv_events::response::Response;
namespace events = orv_events::events;
namespace pid_types = orv_types::pid;

namespace {

template <class T>
orv_util::Result<T, Error> read_payload(const HandlerMessage& message) {
  auto r = common::json::from_value<T>(message.request.payload);
  if (!r) return orv_util::err(error::to_error(r.error()));
  return std::move(r).value();
}

// Encoding can fail, so the error is passed on in the JSON library's own type and the handlers
// convert it.
common::json::Result<std::string> controllers_text(std::map<std::uint16_t, pid_types::Controller> controllers) {
  auto v = pid_types::CreatedPidControllersMessage{std::move(controllers)}.to_json();
  if (!v) return orv_util::err(std::move(v).error());
  return common::json::dump(*v);
}

// Pushes the change to the user's room; a recipe process also gets it, its
// payload as a JSON string, and then the dispatcher's own acknowledgement.
HandlerResult publish_change(const HandlerMessage& message, Response name, std::string payload) {
  const auto sender = message.state.channels().sender;
  const std::string wire(orv_events::response::to_str(name));
  // The payload is passed as a copy because the TCP branch still needs it below. The room is
  // served first, and a failure here stops the message to the process too.
  auto pushed = send_websocket_tx_message(wire, payload, message.user_id, sender);
  if (!pushed) return orv_util::err(std::move(pushed).error());
  const auto* tcp = std::get_if<TcpSource>(&message.source);
  // A request from anything but a TCP source ends here, with the acknowledgement as its direct
  // reply.
  if (!tcp) {
    HandlerResponse r;
    r.reply = orv_events::response::ack(wire);
    return r;
  }
  // Wrapping the text in Json encodes it a second time: {"a":1} goes out as the string
  // "{\"a\":1}", so the receiver has to parse the payload again.
  auto frame = orv_events::response::ResponseMessage{name, Json(std::move(payload))}.to_text();
  if (!frame) return orv_util::err(error::to_error(frame.error()));
  events::messages::TxTcpSocketMessage tx;
  tx.client_address = tcp->client_address;
  tx.user_id = message.user_id;
  tx.response = name;
  tx.payload = std::move(frame).value();
  auto sent = events::send(sender, std::move(tx));
  if (!sent) return orv_util::err(error::to_error(sent.error()));
  return HandlerResponse{};
}

}  // namespace

HandlerResult handle_create_pid_controllers(HandlerMessage message) {
  auto payload = read_payload<pid_types::CreatePidControllersMessage>(message);
  if (!payload) return orv_util::err(std::move(payload).error());
  auto controllers = message.state.get_pid_controller_list(message.user_id);
  const auto devices = message.state.get_device_list(message.user_id);
  // Insertion is given the user's devices and may be refused, so its result is checked. The update
  // and remove calls below report no error of their own.
  auto created = controllers.insert_from_create_message(devices, *payload);
  if (!created) return orv_util::err(error::to_error(created.error()));
  auto text = controllers_text(std::move(created).value());
  if (!text) return orv_util::err(error::to_error(text.error()));
  return publish_change(message, Response::CreatedPidControllers, std::move(text).value());
}

HandlerResult handle_update_pid_controllers(HandlerMessage message) {
  auto payload = read_payload<pid_types::UpdatePidControllersMessage>(message);
  if (!payload) return orv_util::err(std::move(payload).error());
  auto controllers = message.state.get_pid_controller_list(message.user_id);
  auto text = controllers_text(controllers.update_from_create_message(*payload));
  if (!text) return orv_util::err(error::to_error(text.error()));
  return publish_change(message, Response::UpdatedPidControllers, std::move(text).value());
}

HandlerResult handle_remove_pid_controllers(HandlerMessage message) {
  auto payload = read_payload<pid_types::DeleteControllersMessage>(message);
  if (!payload) return orv_util::err(std::move(payload).error());
  auto controllers = message.state.get_pid_controller_list(message.user_id);
  // What is published is the list's own answer, not the payload that was asked for.
  auto removed = controllers.remove_from_delete_message(*payload);
  return publish_change(message, Response::DeletedPidControllers, common::json::to_string(removed));
}

}  // namespace orv_app_lib::handlers::pid
