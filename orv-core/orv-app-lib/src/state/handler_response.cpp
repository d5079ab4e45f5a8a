#include "orv_app_lib/state/handler_response.hpp"

#include "orv_events/response.hpp"

namespace orv_app_lib::handlers {

using orv_util::err;

HandlerResponse::HandlerResponse(UserLogEvent event) { push_user_log_event(std::move(event)); }

void HandlerResponse::push_user_log_event(UserLogEvent event) { log_events.push_back(LogEvent{std::move(event)}); }

void HandlerResponse::push_system_log_event(SystemLogEvent event) { log_events.push_back(LogEvent{std::move(event)}); }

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

}  // namespace orv_app_lib::handlers
