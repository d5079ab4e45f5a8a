#include "orv_app_lib/handlers/frame.hpp"

#include "common/json/json.hpp"
#include "orv_app_lib/handlers/errors.hpp"
#include "orv_events/response.hpp"

namespace orv_app_lib::handlers {

using orv_util::err;

HandlerResponse::HandlerResponse(UserLogEvent event) { push_user_log_event(std::move(event)); }

void HandlerResponse::push_user_log_event(UserLogEvent event) { log_events.push_back(LogEvent{std::move(event)}); }

void HandlerResponse::push_system_log_event(SystemLogEvent event) {
  log_events.push_back(LogEvent{std::move(event)});
}

void HandlerResponse::ack(Request request) { reply = orv_events::response::ack(orv_events::request::to_str(request)); }

orv_util::Status<Error> HandlerResponse::queue_log_events(jobs::QueueHandle queue) {
  while (!log_events.empty()) {
    if (!queue || !queue->push(std::string(jobs::kLogEventJob), log_events.front().to_payload()))
      return err(Error::other("job queue stopped"));
    log_events.pop_front();
  }
  return orv_util::Ok{};
}

orv_util::Status<Error> HandlerResponse::save_log_events(const orv_entity::DatabaseConnection& db) {
  while (!log_events.empty()) {
    if (auto r = log_events.front().log(db); !r) return err(std::move(r).error());
    log_events.pop_front();
  }
  return orv_util::Ok{};
}

orv_util::Result<std::string, Error> generate_websocket_tx_message(std::string name, std::string payload) {
  // Both as JSON strings; quote() escapes control characters instead of refusing them.
  std::string out;
  out.reserve(name.size() + payload.size() + 16);
  out += '[';
  out += common::json::quote(name);
  out += ',';
  out += common::json::quote(payload);
  out += ']';
  return out;
}

orv_util::Status<Error> send_websocket_tx_message(std::string name, std::string payload, const UserId& user_id,
                                                  orv_events::events::Sender sender) {
  auto frame = generate_websocket_tx_message(std::move(name), std::move(payload));
  if (!frame) return err(std::move(frame).error());
  orv_events::events::messages::TxWebSocketMessage m{user_id, std::move(*frame)};
  if (auto r = orv_events::events::send(sender, orv_events::events::GlobalEvent(std::move(m))); !r)
    return err(to_error(r.error()));
  return orv_util::Ok{};
}

}  // namespace orv_app_lib::handlers
