#pragma once
// Persistence operations give back the web layer's error; the helpers below
// build its database, response-code and password-hasher forms.

#include <cstdint>
#include <optional>
#include <string>

#include "orv_app_lib/error.hpp"
#include "orv_entity/db.hpp"
#include "orv_util/password.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::db {

using OpError = orv_app_lib::error::Error;
using orv_app_lib::error::ResponseError;

// Database(<debug of the database error>); the error stays readable with db_err().
OpError db_error(orv_entity::DbErr e);
// The database error an OpError holds, if it is the database form.
const orv_entity::DbErr* db_err(const OpError& e);
OpError hasher_error(orv_util::password::PasswordHashError e);

template <class T>
using OpResult = orv_util::Result<T, OpError>;
using OpStatus = orv_util::Status<OpError>;

// Propagates a database error as the web layer's database form.
#define ORV_TRY_DB(expr)                                                                                   \
  __extension__({                                                                                          \
    auto&& orv_try_db_ = (expr);                                                                           \
    if (!orv_try_db_) return ::orv_util::err(::orv_app_lib::db::db_error(std::move(orv_try_db_).error())); \
    std::move(orv_try_db_).value();                                                                        \
  })

// The current UTC time, the clock of row timestamps.
orv_entity::Timestamp timestamp();

}  // namespace orv_app_lib::db
