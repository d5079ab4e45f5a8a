#pragma once
// The system log: a page of every audit event, the summary of aged events
// with a download link, and the redirects to the lab's log-event routes.

#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/state/app/downloads.hpp"
#include "orv_app_lib/web/pagination.hpp"
#include "orv_app_lib/web/handler.hpp"

namespace orv_app::api::handlers::system_logs {

namespace web = orv_app_lib::web;

// The aged summary, not a page: it registers a download link.
bool aged_summary(const orv_app_lib::db::PaginationRequestQuery& q);
// Whether a request of the log asks for the aged summary (its query as the
// route reads it).
bool registers_download(const web::Request& head);

web::HandlerResult get_system_logs(web::Request& req, web::Query<orv_app_lib::db::PaginationRequestQuery> q,
                                   orv_app_lib::state::app::DownloadRegistry& downloads);
web::HandlerResult redirect_to_download(web::Request& req);
web::HandlerResult redirect_to_batch(web::Request& req);

}  // namespace orv_app::api::handlers::system_logs
