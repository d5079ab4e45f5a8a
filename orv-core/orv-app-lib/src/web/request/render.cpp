/*
 * Gives request handlers their common pieces: text and redirect replies, access to the objects
 * stored in the request's app data, lenient reading of booleans, and the JSON form of an error. A
 * missing database connection is an error, while a missing job queue is passed on as an empty
 * handle for the admission check to judge.
 */
#include "orv_app_lib/web/request/render.hpp"

#include <nlohmann/json.hpp>

#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/jobs.hpp"
#include "orv_app_lib/web/serde.hpp"

namespace orv_app_lib::web::request::render {

// Any status other than 400 and 404 goes out as 200, a 500 included.
uint16_t reply_status(uint16_t status) { return status == 400 || status == 404 ? status : 200; }

Response text(const Request&, std::string body, uint16_t status) {
  return Response::with_body(reply_status(status), "application/text", std::move(body));
}

Response redirect(const Request&, std::string location) {
  auto r = Response::empty(302);
  r.headers.set("Location", std::move(location));
  return r;
}

}  // namespace orv_app_lib::web::request::render

namespace orv_app_lib::web::request::db {
orv_util::Result<orv_entity::DatabaseConnection, error::Error> db(const Request& req) {
  auto pool = req.app_data<orv_entity::DatabaseConnection>();
  if (!pool) return orv_util::err(error::Error::generic("Unable to retrieve DatabaseConnection."));
  return *pool;
}
}  // namespace orv_app_lib::web::request::db

namespace orv_app_lib::web::request::jobs {
std::optional<orv_app_lib::jobs::QueueHandle> queue_handle(const Request& req) {
  auto q = req.app_data<orv_app_lib::jobs::Queue>();
  if (!q) return std::nullopt;
  return q;
}

orv_util::Status<error::Error> admit(const Request& req) { return orv_app_lib::jobs::admit(queue_handle(req)); }
}  // namespace orv_app_lib::web::request::jobs

namespace orv_app_lib::web::serde {

orv_util::Result<bool, std::string> bool_from_int(const common::json::Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  // The unsigned test comes first, so a number above the int64_t range is not read as signed;
  // negative numbers and floats fall through.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    auto n = v.get<uint64_t>();
    // 2 to 255 get the "zero or one" message; 256 and above get the general one, like a string or
    // null.
    if (n <= 255) {
      if (n == 0) return false;
      if (n == 1) return true;
      return orv_util::err("invalid value: integer `" + std::to_string(n) + "`, expected zero or one");
    }
  }
  return orv_util::err(std::string("data did not match any variant of untagged enum BoolOrInt"));
}

std::optional<bool> optional_bool_from_int(const common::json::Json& v) {
  // The reason is dropped: 2, "yes" and null all give an empty optional.
  auto r = bool_from_int(v);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace orv_app_lib::web::serde

namespace orv_app_lib::error {

web::Response error_response(const Error& e) {
  std::string body;
  // An error with a code travels in the body under HTTP 200; only errors without one choose an
  // HTTP status.
  if (auto code = e.code()) {
    body = "{\"error\":{\"code\":" + std::to_string(static_cast<uint16_t>(*code)) + ",\"message\":";
    web::write_json_string(body, message(*code));
    body += "},\"status\":\"error\"}";
    return web::Response::with_body(200, "application/json", std::move(body));
  }
  body = "{\"message\":";
  web::write_json_string(body, e.debug());
  body += ",\"status\":\"error\"}";
  const std::uint16_t status = e.is_unavailable() ? 503 : e.is_bad_request() ? 400 : 500;
  return web::Response::with_body(status, "application/json", std::move(body));
}

}  // namespace orv_app_lib::error
