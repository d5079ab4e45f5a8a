/*
 * Serves one request that arrived on a TCP socket and puts its answer on the event bus as a
 * TxTcpSocketMessage. handle_tcp_request takes the request already read, or parses the text
 * itself, then passes it through admission, for register_process the pid check, and then
 * add_device or the handler table. Events recorded by the handler are stored before the answer is
 * sent. An admission refusal is answered with an Error response, while a failed pid check or
 * handler is logged and ends without an answer.
 */
#include "orv_bg/device_hal/dispatch.hpp"

#include <algorithm>
#include <variant>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/handlers/transports.hpp"
#include "orv_bg/tcp/command.hpp"
#include "orv_bg/tcp/peer.hpp"
#include "orv_entity/db.hpp"
#include "orv_events/request/messages.hpp"
#include "orv_events/response.hpp"
#include "orv_util/log.hpp"
#include "orv_util/trim.hpp"

ORV_LOG_TARGET("orv_bg::device_hal");

namespace orv_bg::device_hal::dispatch {

namespace json = common::json;
using orv_events::events::messages::TxTcpSocketMessage;

namespace {

std::string_view trim(std::string_view s) { return orv_util::trim_white_space(s); }

// Turns the payload into an event with the user's id and the current settings, then adds the
// device through that user's setup. Each failure comes back as an error value, which
// handle_tcp_request logs without sending a reply.
HandlerResult add_device(const HandlerMessage& m) {
  auto req = json::from_value<orv_events::request::messages::AddDeviceMessage>(m.request.payload);
  if (!req) return orv_util::err(orv_app_lib::error::Error::json(req.error().text()));
  auto settings = m.state.settings();
  auto event = std::move(*req).into_event(m.user_id, *settings);
  auto added = m.state.setup(m.user_id).add_device(std::move(event));
  if (!added) return orv_util::err(orv_app_lib::error::Error::other(added.error().debug()));
  orv_app_lib::handlers::HandlerResponse r;
  r.ack(Request::AddDevice);
  return r;
}

// Recipe-process requests act for no account and make no audit events of
// their own; a takeover's kill (for the slot's account) and a replaced run's
// end, made by register_process, go to the service's audit queue, where they
// wait for the storage when it fails.
void store_events(orv_app_lib::handlers::HandlerResponse& r, const orv_app_lib::state::AppState& state) {
  r.record_log_events(state.audit_queue(), "register_process");
}

}  // namespace

PidCheck peer_pid_check() {
  return [](std::uint64_t pid, const SocketAddress& client) { return tcp::peer::check_claimed_pid(pid, client); };
}

// Returns the text it handed to the bus, or nullopt when a check, the handler or the send of a
// normal reply failed. After an admission refusal the error text is returned even if sending it
// failed, since that failure is just logged.
std::optional<std::string> handle_tcp_request(const RxTcpSocketMessage& m, const orv_app_lib::state::AppState& state,
                                              const orv_events::events::Sender& tx, const Handlers& handlers,
                                              const PidCheck& check) {
  using orv_util::log::from_source;
  const auto source = [&m] { return m.source.empty() ? tcp::command::log_source(m.client_address) : m.source; };
  // Read by the socket server already, or read here; unreadable text is the empty request.
  std::optional<orv_events::request::RequestMessage> read_here;
  // read_here is filled exactly when m.request is empty, so one of the two is there for the
  // reference taken below. That reference points into m or into this local and must not outlive
  // the call.
  if (!m.request) {
    auto r = json::from_str<orv_events::request::RequestMessage>(trim(m.data));
    read_here = r ? std::move(*r) : orv_events::request::RequestMessage{};
  }
  const auto& request = m.request ? *m.request : *read_here;

  HandlerResult result = orv_app_lib::handlers::HandlerResponse{};
  auto name = orv_events::request::from_str(request.request);
  if (name) {
    // Refused before it acts, with the transport's error reply.
    if (auto admitted = orv_app_lib::handlers::admit(*name, state.audit_queue()); !admitted) {
      from_source(*ORV_LOG, spdlog::level::err, source(), "{}", admitted.error().debug());
      auto frame = orv_events::response::ResponseMessage{orv_events::response::Response::Error,
                                                         json::Json(admitted.error().debug())}
                       .to_text();
      if (!frame) return std::nullopt;
      auto sent = orv_events::events::send(tx, TxTcpSocketMessage{m.client_address, m.user_id, std::nullopt, *frame});
      if (!sent) ORV_LOG->error("{}", sent.error().debug());
      return frame.value();
    }
  }
  if (!name) {
    from_source(*ORV_LOG, spdlog::level::err, source(), "DeviceHal: GlobalEvent::RxTcpSocket error for msg {}: {}",
                debug(m), name.error().debug());
  } else {
    HandlerMessage hm{m.user_id, std::nullopt, request, state, orv_app_lib::handlers::TcpSource{m.client_address}};
    // An empty check turns this step off. It comes before the handler lookup, so a process whose
    // pid is refused never reaches the register_process handler.
    if (*name == Request::RegisterProcess && check) {
      // The claimed pid must be the connected process or one of its ancestors.
      auto read = json::from_value<orv_events::request::messages::RegisterProcessMessage>(request.payload);
      const auto pid = read ? std::optional(read->pid) : std::nullopt;
      if (pid) {
        if (auto ok = check(*pid, m.client_address); !ok) {
          from_source(*ORV_LOG, spdlog::level::err, source(), "Refused register_process of pid {} from {}: {}", *pid,
                      debug(m), ok.error());
          return std::nullopt;
        }
      }
    }
    // AddDevice is served here, so an entry for it in the handler table is not consulted. A name
    // without an entry leaves result as the empty response set above, which ends in a plain ack.
    if (*name == Request::AddDevice) {
      result = add_device(hm);
    } else if (auto it = handlers.find(*name); it != handlers.end()) {
      result = it->second(std::move(hm));
    }
  }
  if (!result) {
    from_source(*ORV_LOG, spdlog::level::err, source(), "{}", result.error().debug());
    return std::nullopt;
  }
  store_events(*result, state);
  // A handler that set no reply gets the standard ack, built from the request's name as the client
  // sent it.
  std::string reply = result->reply ? *result->reply : orv_events::response::ack(request.request);
  auto sent = orv_events::events::send(tx, TxTcpSocketMessage{m.client_address, m.user_id, std::nullopt, reply});
  if (!sent) {
    ORV_LOG->error("{}", sent.error().debug());
    return std::nullopt;
  }
  return reply;
}

}  // namespace orv_bg::device_hal::dispatch
