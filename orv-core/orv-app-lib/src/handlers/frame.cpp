/*
 * Wraps a name and a JSON payload into a text frame and queues it as an event for one user's
 * WebSocket room. The lab error path builds one frame and queues it twice, for WebSocket and then
 * for TCP. Errors from framing or sending come back as this library's Error.
 */
#include "orv_app_lib/handlers/frame.hpp"

#include "common/json/json.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_events/response.hpp"

namespace orv_app_lib::handlers {

using orv_util::err;

orv_util::Result<std::string, Error> generate_websocket_tx_message(std::string name, std::string payload) {
  return orv_events::response::frame_text(name, payload);
}

orv_util::Status<Error> send_websocket_tx_message(std::string name, std::string payload, const UserId& user_id,
                                                  orv_events::events::Sender sender) {
  auto frame = generate_websocket_tx_message(std::move(name), std::move(payload));
  if (!frame) return err(std::move(frame).error());
  orv_events::events::messages::TxWebSocketMessage m{user_id, std::move(*frame)};
  if (auto r = orv_events::events::send(sender, orv_events::events::GlobalEvent(std::move(m))); !r)
    return err(error::to_error(r.error()));
  return orv_util::Ok{};
}

orv_util::Status<Error> report_lab_error(std::string_view text, const orv_events::events::Sender& sender) {
  // quote turns the plain text into a JSON string, since the frame takes payloads that are already
  // JSON text.
  auto frame = generate_websocket_tx_message(
      std::string(orv_events::response::to_str(orv_events::response::Response::Error)), common::json::quote(text));
  if (!frame) return err(std::move(frame).error());
  namespace m = orv_events::events::messages;
  // The frame is copied here because the TCP message below moves it. If this send fails, the TCP
  // message is not sent either.
  if (auto r = orv_events::events::send(sender, m::TxWebSocketMessage{UserId::lab(), *frame}); !r)
    return err(error::to_error(r.error()));
  m::TxTcpSocketMessage tcp{std::nullopt, UserId::lab(), orv_events::response::Response::Error, std::move(*frame)};
  if (auto r = orv_events::events::send(sender, std::move(tcp)); !r) return err(error::to_error(r.error()));
  return orv_util::Ok{};
}

}  // namespace orv_app_lib::handlers
