#pragma once
// Lenient readers of boolean request fields: true, false, 0 or 1.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orv_util/result.hpp"

namespace orv_app_lib::web::serde {

orv_util::Result<bool, std::string> bool_from_int(const nlohmann::json& v);
std::optional<bool> optional_bool_from_int(const nlohmann::json& v);

}  // namespace orv_app_lib::web::serde
