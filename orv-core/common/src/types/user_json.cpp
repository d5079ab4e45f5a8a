#include "common/types/user_json.hpp"

#include "common/json/json.hpp"

namespace common::json {

orv_util::Result<common::types::user::UserId, Error> Codec<common::types::user::UserId>::read(
    const Json& v) {
  using common::types::user::UserId;
  if (v.is_number_unsigned()) return UserId::user(v.get<std::uint64_t>());
  if (v.is_string()) {
    auto u = UserId::parse(std::string_view(v.get_ref<const std::string&>()));
    if (u) return *u;
    return orv_util::err(Error::invalid_value(describe(v), "a user id"));
  }
  return orv_util::err(Error::invalid_type(describe(v), "a user id"));
}

Json Codec<common::types::user::UserId>::write(const common::types::user::UserId& u) {
  return Json(u.to_string());
}

}  // namespace common::json
