#pragma once
// The background job queue registered as application data.

#include <memory>
#include <optional>

#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/web/http.hpp"

namespace orv_app_lib::web::request::jobs {

// A copy of this instance's queue handle, or nothing.
std::optional<orv_app_lib::jobs::QueueHandle> queue_handle(const Request& req);

}  // namespace orv_app_lib::web::request::jobs
