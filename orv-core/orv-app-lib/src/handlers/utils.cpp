/*
 * Reads ids, integers and flags out of JSON payloads, and finds the user id a request belongs to.
 * Integers may arrive as numbers or as decimal strings. Unusable values give an empty result or
 * false, except for the user id, where they give an error.
 */
#include "orv_app_lib/handlers/utils.hpp"

#include <charconv>
#include <string>

#include "common/types/user_json.hpp"

namespace orv_app_lib::handlers::utils {

namespace {

template <class T>
std::optional<T> parse_decimal(const std::string& s) {
  T out{};
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  // The whole string has to be digits, so "12a" and "" are refused, as is a number too large for
  // T, such as "256" for a uint8_t.
  if (ec != std::errc() || p != end || s.empty()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> non_negative_integer(const common::json::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

orv_util::Result<UserId, common::types::user::error::Error> extract_user_id(
    const std::optional<UserId>& user_id, const orv_events::request::RequestMessage& message) {
  // An id the caller already holds wins, and the payload is then not looked at.
  if (user_id) return *user_id;
  const auto& p = message.payload;
  if (!p.is_object() || !p.contains("user_id")) return orv_util::err(common::types::user::error::Error::InvalidUserId);
  auto r = common::json::Codec<UserId>::read(p.at("user_id"));
  if (!r) return orv_util::err(common::types::user::error::Error::InvalidUserId);
  return *r;
}

std::optional<std::uint8_t> extract_u8(const common::json::Json& value) {
  if (value.is_string()) return parse_decimal<std::uint8_t>(value.get<std::string>());
  // A number is cut to its low eight bits, so 300 becomes 44, while the string "300" gives nullopt
  // above.
  if (auto n = non_negative_integer(value)) return static_cast<std::uint8_t>(*n & 0xFF);
  return std::nullopt;
}

std::optional<std::uint64_t> extract_usize(const common::json::Json& value) {
  if (value.is_string()) return parse_decimal<std::uint64_t>(value.get<std::string>());
  return non_negative_integer(value);
}

bool extract_as_bool(std::string_view key, const orv_events::request::RequestMessage& message) {
  const auto& p = message.payload;
  if (!p.is_object()) return false;
  auto it = p.find(std::string(key));
  if (it == p.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Among numbers only the integer 1 counts as true; 2 and 1.0 both give false.
  if (auto n = non_negative_integer(*it)) return *n == 1;
  return false;
}

}  // namespace orv_app_lib::handlers::utils
