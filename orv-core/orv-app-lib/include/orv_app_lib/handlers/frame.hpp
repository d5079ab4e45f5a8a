#pragma once
// What a session request handler is given and what it returns, and how a
// handler pushes a message to the WebSocket clients of one user.
//
//   HandlerResult handle_clear_setup(HandlerMessage message) {
//     message.state.clear_setup(message.user_id);
//     HandlerResponse r;
//     r.ack(Request::ClearSetup);                  // ["clear_setup","ack"]
//     return r;
//   }

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/types/user.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/state/handler_response.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_events/events.hpp"
#include "orv_events/request.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::handlers {

using common::types::user::UserId;
using orv_events::request::RequestMessage;

// Where a request came from.
struct WebSocketSource {
  bool operator==(const WebSocketSource&) const = default;
};
struct TcpSource {
  orv_events::events::SocketAddress client_address;
  bool operator==(const TcpSource&) const = default;
};
using Source = std::variant<WebSocketSource, TcpSource>;

struct HandlerMessage {
  UserId user_id = UserId::user(0);   // the addressed user
  std::optional<UserId> app_user_id;  // the account of a WebSocket session
  RequestMessage request;             // name and payload as received
  state::AppState state;
  Source source = WebSocketSource{};
};

using Handler = HandlerResult (*)(HandlerMessage);

// The frame [name, payload] with both written as JSON strings; the payload
// text is embedded as it is (control characters escaped).
orv_util::Result<std::string, Error> generate_websocket_tx_message(std::string name, std::string payload);

// Publishes the frame as TxWebSocket for the user's room. OrvEvents
// ("channel closed") when the broadcast has no receiver at all.
orv_util::Status<Error> send_websocket_tx_message(std::string name, std::string payload, const UserId& user_id,
                                                  orv_events::events::Sender sender);

// Tells the lab that a device command went nowhere: the "error" response
// carrying `text` ("device 20 is missing"), published once for the lab's room
// and once for the lab's recipe connections registered for "error".
orv_util::Status<Error> report_lab_error(std::string_view text, const orv_events::events::Sender& sender);

}  // namespace orv_app_lib::handlers
