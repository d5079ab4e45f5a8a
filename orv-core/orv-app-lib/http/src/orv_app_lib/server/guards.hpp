#pragma once
// Request guards on the content type: match when the "content-type" header is
// exactly the JSON or the URL-encoded form type.

#include "orv_app_lib/web/http.hpp"

namespace orv_app_lib::server::guards {

// "content-type" equals "application/json".
bool accepts_json(const web::Request& req);
// "content-type" equals "application/x-www-form-urlencoded".
bool accepts_form(const web::Request& req);

}  // namespace orv_app_lib::server::guards
