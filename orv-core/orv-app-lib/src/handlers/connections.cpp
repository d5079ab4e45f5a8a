/*
 * Adds a connection to the user's list and announces it in a CreatedConnections message that holds
 * the new connection and the user's session timestamp.
 */
#include "orv_app_lib/handlers/connections.hpp"

#include "common/json/json.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_events/response.hpp"
#include "orv_types/connection/list.hpp"

namespace orv_app_lib::handlers::connections {

using common::json::Json;
using orv_util::err;

HandlerResult handle_create_connection(HandlerMessage message) {
  auto req = common::json::from_value<orv_types::connection::CreateConnectionMessage>(message.request.payload);
  if (!req) return err(error::to_error(req.error()));
  auto connections = message.state.get_connection_list(message.user_id);
  auto id = connections.add_connection(*req);
  if (!id) return err(error::to_error(id.error()));
  // The stamp is read before the connection's shard is locked: no user-map
  // lock is ever taken under a connection lock.
  const auto stamp = message.state.get_session_timestamp(message.user_id);
  std::string text;
  {
    auto conn = connections.get(*id);
    // The new connection can already be gone again by now. There is then nothing to announce, and
    // the request still counts as handled.
    if (!conn) return HandlerResponse{};
    // JSON keys are strings, so the id is converted: id 7 gives {"connections": {"7": {...}},
    // "session_timestamp": ...}, with null when there is no timestamp. The text is finished inside
    // this block, so the connection is released before the message is sent.
    Json added = Json::object();
    added[std::to_string(*id)] = common::json::Codec<orv_types::connection::ConnectionObj>::write(**conn);
    Json payload = Json::object();
    payload["connections"] = std::move(added);
    payload["session_timestamp"] = stamp ? Json(*stamp) : Json(nullptr);
    text = common::json::dump(payload);
  }
  ORV_TRY(send_websocket_tx_message(
      std::string(orv_events::response::to_str(orv_events::response::Response::CreatedConnections)), std::move(text),
      message.user_id, message.state.channels().sender));
  return HandlerResponse{};
}

}  // namespace orv_app_lib::handlers::connections
