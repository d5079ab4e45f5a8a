#pragma once
// What a session request handler returns: the audit events to record and an
// optional reply. Recipe control builds it too, so it sits below the handlers.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_entity/db.hpp"
#include "orv_events/request.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::handlers {

using db::log_event::LogEvent;
using db::log_event::system::SystemLogEvent;
using db::log_event::user::UserLogEvent;
using orv_events::request::Request;
using Error = orv_app_lib::error::Error;

struct HandlerResponse {
  std::deque<LogEvent> log_events;
  std::optional<std::string> reply;

  HandlerResponse() = default;
  HandlerResponse(UserLogEvent event);  // NOLINT(google-explicit-constructor): one event, no reply

  void push_user_log_event(UserLogEvent event);
  void push_system_log_event(SystemLogEvent event);
  // reply = ["<wire name>","ack"], replacing an earlier reply.
  void ack(Request request);

  // Hands each event, front first, to the queue as a "LogEventJob"; stops at
  // the first that cannot be handed over (it and the rest stay).
  orv_util::Status<Error> queue_log_events(jobs::QueueHandle queue);
  // For recorders that answer no one (the recipe monitor, the start): hands
  // the events over as queue_log_events does; those the queue cannot take
  // (none, or stopped) are logged as lost, with `who`.
  void record_log_events(const jobs::QueueHandle& queue, std::string_view who);
};

using HandlerResult = orv_util::Result<HandlerResponse, Error>;

}  // namespace orv_app_lib::handlers
