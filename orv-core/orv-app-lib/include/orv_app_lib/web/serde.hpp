#pragma once
// Lenient readers of boolean request fields: true, false, 0 or 1.

#include <optional>
#include <string>

#include "common/json/error.hpp"
#include "common/json/record.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web::serde {

orv_util::Result<bool, std::string> bool_from_int(const common::json::Json& v);
std::optional<bool> optional_bool_from_int(const common::json::Json& v);

// Field codecs of the two readers: `.via<BoolFromIntCodec>()` on a bool
// member, `.via<OptionalBoolFromIntCodec>()` on a std::optional<bool> member.
struct BoolFromIntCodec {
  static orv_util::Result<bool, common::json::Error> read(const common::json::Json& v);
  static common::json::Json write(bool b);
};
struct OptionalBoolFromIntCodec {
  static orv_util::Result<std::optional<bool>, common::json::Error> read(const common::json::Json& v);
  static common::json::Json write(bool b);
};

}  // namespace orv_app_lib::web::serde
