#pragma once
// The password policy for new passwords.

#include <string>
#include <string_view>

#include "orv_util/result.hpp"

namespace orv_app_lib::web::request::password {

enum class PasswordError {
  TooShort,
  TooLong,
  NoDigit,
  NoUppercase,
  NoLowercase,
  NoSymbol,
  ContainsWhitespace,
  Mismatch,
  SameAsPrevious,
};

inline constexpr size_t kMinLength = 8;
inline constexpr size_t kMaxLength = 32;

// The first failing rule, in the order of PasswordError (SameAsPrevious is
// decided by the caller).
orv_util::Status<PasswordError> is_acceptable_password(std::string_view password, std::string_view confirmation);

// First line of the kind followed by the policy help text.
std::string to_error_string(PasswordError e);
std::string_view help_text();

}  // namespace orv_app_lib::web::request::password
