/*
 * Reads and prints user IDs, where the text L is the lab and a decimal number is a user.
 */
#include "common/types/user.hpp"

#include <charconv>

namespace common::types::user {

orv_util::Result<UserId, error::Error> UserId::parse(std::string_view text) {
  if (text == "L") return UserId::lab();
  std::string_view digits = text;
  // One plus sign is allowed: +7 reads as 7, while + alone and ++7 are refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return orv_util::err(error::Error::InvalidUserId);
  for (char c : digits)
    if (c < '0' || c > '9') return orv_util::err(error::Error::InvalidUserId);
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // With the digits already checked, this catches overflow: 18446744073709551616 is one past the
  // 64-bit maximum.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return orv_util::err(error::Error::InvalidUserId);
  return UserId::user(n);
}

orv_util::Result<UserId, error::Error> UserId::parse(const std::optional<std::string>& text) {
  if (!text) return orv_util::err(error::Error::InvalidUserId);
  return parse(std::string_view(*text));
}

std::string UserId::to_string() const { return is_lab() ? "L" : std::to_string(n_); }

std::string UserId::debug() const { return is_lab() ? "Lab" : "User(" + std::to_string(n_) + ")"; }

}  // namespace common::types::user
