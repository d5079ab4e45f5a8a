/*
 * Returns, clears and trims a user's setup. Reading encodes a small form of the setup as the
 * reply, and clearing is acknowledged directly. The three delete handlers share delete_ids and
 * differ only in the message types, the response name and the function that deletes one id; they
 * report to the user's room and leave the reply empty.
 */
#include "orv_app_lib/handlers/setup.hpp"

#include "common/json/json.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_events/request/messages.hpp"
#include "orv_events/response.hpp"

namespace orv_app_lib::handlers::setup {

using orv_util::err;
namespace rq = orv_events::request::messages;
namespace rs = orv_events::response;

namespace {

template <class Payload>
orv_util::Status<Error> notify(const HandlerMessage& m, rs::Response name, const Payload& payload) {
  auto text = common::json::to_string(payload);
  return send_websocket_tx_message(std::string(rs::to_str(name)), std::move(text), m.user_id,
                                   m.state.channels().sender);
}

// Reads the id list, deletes each id in order, then tells the user's room.
template <class Request, class Answer, class Delete>
HandlerResult delete_ids(const HandlerMessage& m, rs::Response name, Delete&& del) {
  auto req = common::json::from_value<Request>(m.request.payload);
  if (!req) return err(error::to_error(req.error()));
  Answer answer;
  // The answer types name their id list differently, so the member that exists is picked at
  // compile time; a type with neither of the first two must have container_ids. Returning a
  // reference makes the push_back below fill answer itself.
  auto& ids = [&]() -> auto& {
    if constexpr (requires { answer.device_ids; })
      return answer.device_ids;
    else if constexpr (requires { answer.connection_ids; })
      return answer.connection_ids;
    else
      return answer.container_ids;
  }
  ();
  // Each requested id is listed in the answer, since del gives back no result. A request for 7, 7
  // therefore deletes twice and lists 7 twice.
  for (auto id : req->ids) {
    del(id);
    ids.push_back(id);
  }
  // Read after the deletions, so it includes any change they made to the timestamp.
  answer.session_timestamp = m.state.get_session_timestamp(m.user_id);
  // If the push fails the error is returned, but the deletions are not undone.
  ORV_TRY(notify(m, name, answer));
  return HandlerResponse{};
}

}  // namespace

HandlerResult handle_get_setup(HandlerMessage message) {
  auto small = message.state.setup(message.user_id).to_small_setup();
  auto value = small.to_json();
  if (!value) return err(error::to_error(value.error()));
  rs::ResponseMessage r{rs::Response::GetSetup, std::move(*value)};
  auto text = r.to_text();
  if (!text) return err(error::to_error(text.error()));
  HandlerResponse out;
  out.reply = std::move(*text);
  return out;
}

HandlerResult handle_clear_setup(HandlerMessage message) {
  message.state.clear_setup(message.user_id);
  HandlerResponse out;
  out.ack(Request::ClearSetup);
  return out;
}

HandlerResult handle_delete_devices(HandlerMessage message) {
  return delete_ids<rq::DeleteDevicesMessage, rs::DeletedDevicesPayloadMessage>(
      message, rs::Response::DeletedDevices,
      [&](std::uint8_t id) { message.state.delete_device(message.user_id, id); });
}

HandlerResult handle_delete_connections(HandlerMessage message) {
  return delete_ids<rq::DeleteConnectionsMessage, rs::DeletedConnectionsPayloadMessage>(
      message, rs::Response::DeletedConnections,
      [&](std::uint64_t id) { message.state.delete_connection(message.user_id, id); });
}

HandlerResult handle_delete_containers(HandlerMessage message) {
  return delete_ids<rq::DeleteContainersMessage, rs::DeletedContainersPayloadMessage>(
      message, rs::Response::DeletedContainers,
      [&](std::uint64_t id) { message.state.delete_container(message.user_id, id); });
}

}  // namespace orv_app_lib::handlers::setup
