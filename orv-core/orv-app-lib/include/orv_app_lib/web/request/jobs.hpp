#pragma once
// The background job queue registered as application data.

#include <memory>
#include <optional>

#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/web/http.hpp"

namespace orv_app_lib::web::request::jobs {

// A copy of this instance's queue handle, or nothing.
std::optional<orv_app_lib::jobs::QueueHandle> queue_handle(const Request& req);

// Called by a handler that queues audit events, before it acts: refused
// (HTTP 503, Generic("audit trail full: storage unavailable")) while the
// events that wait for the storage fill their backlog.
orv_util::Status<error::Error> admit(const Request& req);

}  // namespace orv_app_lib::web::request::jobs
