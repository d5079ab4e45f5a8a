#pragma once
// Short-lived account tokens (password reset, registration).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "orv_util/result.hpp"

namespace orv_app_lib::web::request::auth {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Token {
  std::string token;
  std::optional<std::string> username;
  TimePoint expires_at;

  // 30 random characters, valid for `duration` from now.
  static Token make(std::chrono::nanoseconds duration, std::optional<std::string> username);
  bool expired() const;
  bool expired_at(TimePoint now) const { return now >= expires_at; }
  // Exact match, compared in constant time.
  bool matches(std::string_view text) const;

  std::string to_json() const;
  static orv_util::Result<Token, std::string> from_json(std::string_view text);
};

// ISO 8601 without zone; a fraction of 3, 6 or 9 digits only when not zero.
std::string format_naive_utc(TimePoint t);
std::optional<TimePoint> parse_naive_utc(std::string_view text);

// Token text alphabet.
inline constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789)(*&^%$#@!~";

}  // namespace orv_app_lib::web::request::auth
