/*
 * Serves system log events as pages, or as a summary of the aged ones when the query has aged
 * equal to 1. The summary also saves a download query in the registry and returns the URL that
 * goes with it. Two further handlers send download and batch requests on to the users models
 * routes by redirect.
 */
#include "../url.hpp"
#include "orv_app/api/handlers/system_logs.hpp"
#include "orv_app_lib/db/system.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/system.hpp"

namespace orv_app::api::handlers::system_logs {

namespace dbs = orv_app_lib::db::system;
namespace models = web::users::models;
namespace render = web::request::render;
using orv_app_lib::error::Error;

namespace {

web::HandlerResult aged(web::Request& req, const orv_entity::DatabaseConnection& db,
                        orv_app_lib::state::app::DownloadRegistry& downloads) {
  auto rows = dbs::get_aged_system_logs(db);
  if (!rows) return orv_util::err(Error::generic("error fetching aged system log events: " + rows.error().debug()));
  std::vector<std::int32_t> ids;
  ids.reserve(rows->events.size());
  for (const auto& e : rows->events) ids.push_back(e.id);
  auto query = models::DownloadUsersModelsRequestQuery::make(ids, std::nullopt);
  const std::string q = query.to_query();
  // The URL is built before the query is saved, so a failure here leaves the registry unchanged.
  // Both come from the same query object and so name the same ids.
  auto url = ORV_TRY(absolute_url(req, kDownloadSystemLogsPath, &q));
  downloads.save_download_data(models::UserModel::LogEvents, query);
  web::system::AgedSystemLogEventResponsePayload p;
  p.count = ids.size();
  // A negative day count becomes 0; cast directly, -1 would turn into a huge unsigned number.
  p.older_than = static_cast<std::uint64_t>(std::max(rows->days, 0));
  // Both words are four characters long, and the space after "day" is part of the value.
  p.word = rows->days == 1 ? "day " : "days";
  p.download_url = std::move(url);
  p.ids = std::move(ids);
  return render::json(req, web::success_data(std::move(p), "successfully fetched aged system log events"), 200);
}

}  // namespace

bool aged_summary(const orv_app_lib::db::PaginationRequestQuery& q) { return q.aged == 1; }

// Tells from the request head alone whether get_system_logs would take the path that writes to the
// download registry. A query that does not decode gives false.
bool registers_download(const web::Request& head) {
  // Read as the route's query extractor reads it.
  auto q = web::QueryDecode<orv_app_lib::db::PaginationRequestQuery>::decode(web::decode_query(head.query));
  return q && aged_summary(*q);
}

web::HandlerResult get_system_logs(web::Request& req, web::Query<orv_app_lib::db::PaginationRequestQuery> q,
                                   orv_app_lib::state::app::DownloadRegistry& downloads) {
  auto db = ORV_TRY(web::request::db::db(req));
  // The summary covers the aged events as a whole, so paging and sort values in the query are not
  // used on this path.
  if (aged_summary(*q)) return aged(req, db, downloads);
  const auto params = dbs::parse_system_log_event_query_params(std::optional(*q));
  auto page = dbs::get_system_logs(db, params, q->sort_key);
  if (!page) return orv_util::err(Error::generic("error fetching system log events: " + page.error().debug()));
  web::system::GetSystemLogEventsResponsePayload p;
  p.events = std::move(page->rows);
  p.pagination = web::pagination::PaginationResponsePayload::from_params(page->info);
  return render::json(req, web::success_data(std::move(p), "successfully fetched system log events"), 200);
}

// Status 307 makes the client repeat the request with the same method and body at the new address.
web::HandlerResult redirect_to_download(web::Request& req) {
  // The query travels unchanged; without one the URL still ends in "?".
  const std::string query = req.query;
  auto url = ORV_TRY(absolute_url(req, download_users_models_path("L", "logs"), &query));
  web::Response r = web::Response::empty(307);
  r.headers.set("Location", std::move(url));
  return r;
}

// The body matters here: 307 has the client send it again, where some other redirects may turn a
// POST into a GET without one.
web::HandlerResult redirect_to_batch(web::Request& req) {
  auto url = ORV_TRY(absolute_url(req, batch_modify_users_models_path("L", "logs")));
  web::Response r = web::Response::empty(307);
  r.headers.set("Location", std::move(url));
  return r;
}

}  // namespace orv_app::api::handlers::system_logs
