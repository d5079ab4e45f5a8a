#pragma once
// The database connection pool registered as application data.

#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/http.hpp"
#include "orv_entity/db.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web::request::db {

// A handle of the pool (it shares the pool), or Generic
// "Unable to retrieve DatabaseConnection.".
orv_util::Result<orv_entity::DatabaseConnection, error::Error> db(const Request& req);

}  // namespace orv_app_lib::web::request::db
