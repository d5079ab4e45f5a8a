#pragma once
// The forms of the web layer's error that persistence operations give back.
// Stand-in until orv_app_lib::error::Error is available here; the operations
// build it only through the helpers below.

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/db.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::db {

struct OpError {
  enum class Kind : std::uint8_t { Database, ResponseError, PasswordHasher, Json, Csv, Io, Generic };
  Kind kind = Kind::Generic;
  std::optional<orv_entity::DbErr> database;
  std::uint16_t code = 0;  // ResponseError number
  std::string text;

  static OpError db(orv_entity::DbErr e) { return {Kind::Database, std::move(e), 0, {}}; }
  static OpError response(std::uint16_t code) { return {Kind::ResponseError, std::nullopt, code, {}}; }
  static OpError hasher(std::string t) { return {Kind::PasswordHasher, std::nullopt, 0, std::move(t)}; }
  static OpError json(std::string t) { return {Kind::Json, std::nullopt, 0, std::move(t)}; }
  static OpError csv(std::string t) { return {Kind::Csv, std::nullopt, 0, std::move(t)}; }
  static OpError io(std::string t) { return {Kind::Io, std::nullopt, 0, std::move(t)}; }
  static OpError generic(std::string t) { return {Kind::Generic, std::nullopt, 0, std::move(t)}; }

  // "Database(Custom(\"...\"))" and the like.
  std::string debug() const;
};

// Application error codes used here.
namespace code {
inline constexpr std::uint16_t InvalidRequestContent = 5;
inline constexpr std::uint16_t InvalidPassword = 6;
inline constexpr std::uint16_t InvalidModel = 7;
inline constexpr std::uint16_t UserAccountLocked = 11;
inline constexpr std::uint16_t UsernameAlreadyExists = 21;
inline constexpr std::uint16_t PasswordExpired = 22;
}  // namespace code

template <class T>
using OpResult = orv_util::Result<T, OpError>;
using OpStatus = orv_util::Status<OpError>;

// Propagates a database error as the web layer's database form.
#define ORV_TRY_DB(expr)                                                                    \
  __extension__({                                                                           \
    auto&& orv_try_db_ = (expr);                                                            \
    if (!orv_try_db_)                                                                       \
      return ::orv_util::err(::orv_app_lib::db::OpError::db(std::move(orv_try_db_).error())); \
    std::move(orv_try_db_).value();                                                         \
  })

// The current UTC time, the clock of row timestamps.
orv_entity::Timestamp timestamp();

}  // namespace orv_app_lib::db
