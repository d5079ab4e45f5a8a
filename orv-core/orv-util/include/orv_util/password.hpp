#pragma once
// Stored password texts "pbkdf2:sha256:<count>$<salt>$<hex hash>" (PBKDF2-HMAC-SHA256)
// and random strings from a cryptographically secure generator.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orv_util/result.hpp"

namespace orv_util::password {

inline constexpr std::size_t kSaltLength = 12;
inline constexpr std::uint32_t kIterations = 150000;
inline constexpr std::uint32_t kMaxIterations = 1000000;
inline constexpr std::size_t kRandomPasswordLength = 30;

inline constexpr std::string_view kSaltAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kRandomAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789)(*&^%$#@!~";

enum class PasswordHashError : std::uint8_t { BadHash, EmptyHash, InvalidIterations };

// "BadHash", "EmptyHash", "InvalidIterations".
std::string_view to_string(PasswordHashError e);

struct PBKDF2HasherOrv {
  std::string encode(std::string_view password, std::string_view salt, std::uint32_t iterations) const;
  Result<bool, PasswordHashError> verify(std::string_view password, std::string_view stored) const;
};

// `length` characters drawn uniformly from kRandomAlphabet.
std::string random_string(std::size_t length);

// `length` letters and digits (kSaltAlphabet) from the secure generator.
std::string random_alphanumeric(std::size_t length);

// Stored text for a fresh random password that is not kept.
std::string make_random_password();

// Stored text with a new salt and kIterations.
std::string make_password_hash(std::string_view password);

Result<bool, PasswordHashError> check_password(std::string_view password, std::string_view stored);

// 64 lower-case hex digits of the 32-byte derivation. A count of 0 derives
// as 1 (the first block is always computed).
std::string hash_pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations);

}  // namespace orv_util::password
