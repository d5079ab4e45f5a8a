#pragma once
// The encrypted cookie session: AES-256-GCM under a key derived from the
// 64-byte session key with HKDF-SHA256.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orv_app_lib::server::session {

inline constexpr std::string_view kCookieName = "sessionid";

using SessionKey = std::array<uint8_t, 64>;

// The session key from the configured text: its first 64 bytes when it has
// at least 64, else nullopt (the caller then makes a random key).
std::optional<SessionKey> key_from_text(std::string_view text);
SessionKey random_key();

class CookieCodec {
 public:
  explicit CookieCodec(const SessionKey& key);
  // Cookie value (URL-safe base64 of nonce, cipher text and tag).
  std::string seal(const std::map<std::string, std::string>& entries) const;
  // The entries, or nullopt when the value is not one this key sealed.
  std::optional<std::map<std::string, std::string>> open(std::string_view value) const;

 private:
  std::array<uint8_t, 32> key_;
};

// The value of a cookie in a Cookie header.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// Set-Cookie text for a value; removal when `value` is empty.
std::string set_cookie(std::string_view value);

}  // namespace orv_app_lib::server::session
