/*
 * Fits the lenient boolean readers to the JSON codec interface; reading accepts 0 and 1 besides
 * booleans, writing gives plain booleans.
 */
#include "orv_app_lib/web/serde.hpp"

#include <nlohmann/json.hpp>

namespace orv_app_lib::web::serde {

orv_util::Result<bool, common::json::Error> BoolFromIntCodec::read(const common::json::Json& v) {
  auto r = bool_from_int(v);
  if (!r) return orv_util::err(common::json::Error{r.error()});
  return *r;
}
common::json::Json BoolFromIntCodec::write(bool b) { return b; }

orv_util::Result<std::optional<bool>, common::json::Error> OptionalBoolFromIntCodec::read(const common::json::Json& v) {
  // Unreadable input becomes an empty optional here, not an error.
  return optional_bool_from_int(v);
}
common::json::Json OptionalBoolFromIntCodec::write(bool b) { return b; }

}  // namespace orv_app_lib::web::serde
