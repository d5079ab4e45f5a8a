/*
 * Request checks on the exact Content-Type value: `application/json` passes accepts_json, while
 * `application/json; charset=utf-8` does not.
 */
#include "orv_app_lib/server/guards.hpp"

namespace orv_app_lib::server::guards {

namespace {
bool content_type_is(const web::Request& req, std::string_view type) {
  auto ct = req.header("content-type");
  // A request without the header matches neither type.
  return ct && *ct == type;
}
}  // namespace

bool accepts_json(const web::Request& req) { return content_type_is(req, "application/json"); }

bool accepts_form(const web::Request& req) { return content_type_is(req, "application/x-www-form-urlencoded"); }

}  // namespace orv_app_lib::server::guards
