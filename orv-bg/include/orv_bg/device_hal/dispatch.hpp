#pragma once
// Requests of recipe processes: parsed, handed to the session's handler for
// the name and answered (reply text or acknowledgement) to the asking client.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "orv_app_lib/handlers/frame.hpp"
#include "orv_events/events.hpp"
#include "orv_events/request.hpp"
#include "orv_util/result.hpp"

namespace orv_bg::device_hal::dispatch {

using orv_app_lib::handlers::HandlerMessage;
using orv_app_lib::handlers::HandlerResult;
using orv_events::events::SocketAddress;
using orv_events::events::messages::RxTcpSocketMessage;
using orv_events::request::Request;

using Handler = std::function<HandlerResult(HandlerMessage)>;
using Handlers = std::map<Request, Handler>;

// The session handlers served to recipe processes ("add_device" is served here).
Handlers session_handlers();
// The session's handler of a lab device that stopped answering.
std::function<void(std::uint8_t, const orv_app_lib::state::AppState&)> missing_lab_device_handler();

// Whether the pid a client names in "register_process" may be taken from the
// client at that address; the error says why not.
using PidCheck = std::function<orv_util::Status<std::string>(std::uint64_t, const SocketAddress&)>;
PidCheck peer_pid_check();

// Serves one request and publishes its reply as TxTcpSocket to the client.
// Returns the reply sent, if any.
std::optional<std::string> handle_tcp_request(const RxTcpSocketMessage& m, const orv_app_lib::state::AppState& state,
                                              const orv_events::events::Sender& tx, const Handlers& handlers,
                                              const PidCheck& check);

}  // namespace orv_bg::device_hal::dispatch
