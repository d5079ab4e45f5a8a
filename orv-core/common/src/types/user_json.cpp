/*
 * Accepts a user ID as a JSON number or string and writes it as a string, so 7 is read and comes
 * back as "7".
 */
#include "common/types/user_json.hpp"

#include "common/json/json.hpp"

namespace common::json {

orv_util::Result<common::types::user::UserId, Error> Codec<common::types::user::UserId>::read(const Json& v) {
  using common::types::user::UserId;
  namespace user_error = common::types::user::error;
  const Error invalid{user_error::text(user_error::Error::InvalidUserId)};
  // Must come first: is_number_integer is also true for unsigned values, and those above the
  // signed maximum would be spoiled by the int64 read below.
  if (v.is_number_unsigned()) return UserId::user(v.get<std::uint64_t>());
  if (v.is_number_integer()) {  // a negative integer is no user number
    const auto n = v.get<std::int64_t>();
    if (n < 0) return orv_util::err(invalid);
    return UserId::user(static_cast<std::uint64_t>(n));
  }
  if (v.is_string()) {
    auto u = UserId::parse(std::string_view(v.get_ref<const std::string&>()));
    if (u) return *u;
    return orv_util::err(invalid);
  }
  return orv_util::err(Error::invalid_type(describe(v), "user ID as a number or string"));
}

Json Codec<common::types::user::UserId>::write(const common::types::user::UserId& u) { return Json(u.to_string()); }

}  // namespace common::json
