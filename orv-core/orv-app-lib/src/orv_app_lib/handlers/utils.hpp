#pragma once
// Readers of loose payload values.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json/json.hpp"
#include "common/types/user.hpp"
#include "orv_events/request.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::handlers::utils {

using common::types::user::UserId;

// `user_id` when given, else the payload's "user_id" ("L", decimal text or a
// non-negative integer).
orv_util::Result<UserId, common::types::user::error::Error> extract_user_id(
    const std::optional<UserId>& user_id, const orv_events::request::RequestMessage& message);
// Decimal text in 0..255, or the low eight bits of a non-negative integer.
std::optional<std::uint8_t> extract_u8(const common::json::Json& value);
// Decimal text or a non-negative integer, 64-bit.
std::optional<std::uint64_t> extract_usize(const common::json::Json& value);
// true for the boolean true and for the integer 1; false otherwise.
bool extract_as_bool(std::string_view key, const orv_events::request::RequestMessage& message);

}  // namespace orv_app_lib::handlers::utils
