/*
 * Carries modes through JSON as strings by way of the mode parser and printer. A non-string is a
 * type error, while an unknown name gives the parser's own error text.
 */
#include "common/types/mode_json.hpp"

#include "common/json/json.hpp"

namespace common::json {

orv_util::Result<common::types::mode::Mode, Error> Codec<common::types::mode::Mode>::read(const Json& v) {
  if (!v.is_string()) return orv_util::err(Error::invalid_type(describe(v), "mode as a string"));
  auto m = common::types::mode::parse(std::string_view(v.get_ref<const std::string&>()));
  if (!m) return orv_util::err(Error{common::types::mode::error::text(m.error())});
  return *m;
}

Json Codec<common::types::mode::Mode>::write(common::types::mode::Mode m) {
  return Json(common::types::mode::to_string(m));
}

}  // namespace common::json
