/*
 * Converts timestamps to and from JSON strings. A value that is no string gives a type error
 * naming what was found; a string parse_timestamp refuses gives a separate error.
 */
#include "orv_entity/json_forms.hpp"

namespace orv_entity {

common::json::Result<Timestamp> TimestampCodec::read(const common::json::Json& v) {
  if (!v.is_string())
    return orv_util::err(
        common::json::Error::invalid_type(common::json::describe(v), "an RFC 3339 formatted date and time string"));
  const auto& text = v.get_ref<const std::string&>();
  auto t = parse_timestamp(text);
  if (!t) return orv_util::err(common::json::Error{"input contains invalid characters"});
  return *t;
}

common::json::Json TimestampCodec::write(const Timestamp& t) { return timestamp_json_text(t); }

}  // namespace orv_entity
