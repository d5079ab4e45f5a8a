#pragma once
// JSON form of UserId: a string ("L" or the decimal digits); read from such a
// string or from a non-negative integer ("InvalidUserId" otherwise; another
// JSON type expects "user ID as a number or string").

#include "common/json/error.hpp"
#include "common/json/record.hpp"
#include "common/types/user.hpp"
#include "orv_util/result.hpp"

template <>
struct common::json::Codec<common::types::user::UserId> {
  static orv_util::Result<common::types::user::UserId, Error> read(const Json& v);
  static Json write(const common::types::user::UserId& u);
};
