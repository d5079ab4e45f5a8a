#pragma once
// The database connection pool registered as application data.

#include <memory>

#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/http.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::db {
class Pool;  // the persistence layer's connection pool
}

namespace orv_app_lib::web::request::db {

// The pool, or Generic "Unable to retrieve DatabaseConnection.".
orv_util::Result<std::shared_ptr<orv_app_lib::db::Pool>, error::Error> db(const Request& req);

}  // namespace orv_app_lib::web::request::db
