/*
 * Gathers a handler's reply and its audit events, then passes the events to the job queue oldest
 * first.
 */
#include "orv_app_lib/state/handler_response.hpp"

#include "orv_events/response.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::handlers");

namespace orv_app_lib::handlers {

using orv_util::err;

HandlerResponse::HandlerResponse(UserLogEvent event) { push_user_log_event(std::move(event)); }

void HandlerResponse::push_user_log_event(UserLogEvent event) { log_events.push_back(LogEvent{std::move(event)}); }

void HandlerResponse::push_system_log_event(SystemLogEvent event) { log_events.push_back(LogEvent{std::move(event)}); }

void HandlerResponse::ack(Request request) { reply = orv_events::response::ack(orv_events::request::to_str(request)); }

orv_util::Status<Error> HandlerResponse::queue_log_events(jobs::QueueHandle queue) {
  while (!log_events.empty()) {
    // An event is removed only after its push succeeds, so a failure leaves it and those behind it
    // in the list.
    if (!queue || !queue->push(std::string(jobs::kLogEventJob), log_events.front().to_payload()))
      return err(Error::other("job queue stopped"));
    log_events.pop_front();
  }
  return orv_util::Ok{};
}

void HandlerResponse::record_log_events(const jobs::QueueHandle& queue, std::string_view who) {
  if (queue_log_events(queue)) return;
  // What remains is exactly what was not queued, so it is counted before being cleared.
  ORV_LOG->error("{}: {} audit events lost (job queue stopped)", who, log_events.size());
  log_events.clear();
}

}  // namespace orv_app_lib::handlers
