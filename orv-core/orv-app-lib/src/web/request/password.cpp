/*
 * Judges a proposed password against a character policy and turns the verdict into HTML text for
 * the user. The bytes are first decoded into code points, so length counts characters and not
 * bytes. One pass over them gathers a length and five flags, and the tests after it return the
 * first failure in a fixed order. The message for a verdict is one sentence about that failure
 * followed by the full list of rules.
 */
#include "orv_app_lib/web/request/password.hpp"

#include <cstdint>
#include <vector>

namespace orv_app_lib::web::request::password {
namespace {

// Code points of a UTF-8 text; invalid bytes count as U+FFFD.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the sequence length; 0 marks a stray continuation byte
    // or a byte from 0xF8 up.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the text is consumed one byte at a time, so a final E2 82
    // counts as two U+FFFD.
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte; each continuation byte adds six. C3 A9 starts as
    // 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Skips the lead byte only, so the byte that broke the sequence is decoded in its own right:
      // E2 41 42 gives U+FFFD, A, B.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

orv_util::Status<PasswordError> is_acceptable_password(std::string_view password, std::string_view confirmation) {
  auto cps = code_points(password);
  size_t length = 0;
  bool digit = false, upper = false, lower = false, symbol = false, space = false;
  for (uint32_t c : cps) {
    if (is_white_space(c)) space = true;
    // Control characters do not count toward the length, but a tab or line feed has already set
    // the whitespace flag above.
    if (c <= 0x1F || c == 0x7F) continue;
    ++length;
    // The classes are ASCII only: an accented letter adds to the length and satisfies none of
    // them.
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c >= 'A' && c <= 'Z')
      upper = true;
    else if (c >= 'a' && c <= 'z')
      lower = true;
    else if (c >= 0x21 && c <= 0x7E)
      symbol = true;
  }
  // Only the first failure is reported, so this order decides what a user with several faults
  // sees; the confirmation is compared last.
  if (length < kMinLength) return orv_util::err(PasswordError::TooShort);
  if (length > kMaxLength) return orv_util::err(PasswordError::TooLong);
  if (!digit) return orv_util::err(PasswordError::NoDigit);
  if (!upper) return orv_util::err(PasswordError::NoUppercase);
  if (!lower) return orv_util::err(PasswordError::NoLowercase);
  if (!symbol) return orv_util::err(PasswordError::NoSymbol);
  if (space) return orv_util::err(PasswordError::ContainsWhitespace);
  if (password != confirmation) return orv_util::err(PasswordError::Mismatch);
  return orv_util::Ok{};
}

std::string_view help_text() {
  // The limits are spelled out in this text, so a change to kMinLength or kMaxLength has to be
  // repeated here.
  return "\n<br>Your password must:<br>\n1) be between 8 and 32 characters<br>\n"
         "2) contain at least one digit<br>\n3) contain at least one uppercase letter<br>\n"
         "4) contain at least one lowercase letter<br>\n5) contain at least one symbol<br>\n";
}

std::string to_error_string(PasswordError e) {
  std::string first;
  switch (e) {
    case PasswordError::TooShort:
      first = "Please use a password longer than " + std::to_string(kMinLength) + " characters.<br>";
      break;
    case PasswordError::TooLong:
      first = "Please use a password shorter than " + std::to_string(kMaxLength) + " characters.<br>";
      break;
    case PasswordError::NoDigit: first = "Your password must contain at lease one digit.<br>"; break;
    case PasswordError::NoUppercase: first = "Your password must contain at least one uppercase letter.<br>"; break;
    case PasswordError::NoLowercase: first = "Your password must contain at least one lowercase letter.<br>"; break;
    case PasswordError::NoSymbol: first = "Your password must contain at least one symbol.<br>"; break;
    case PasswordError::ContainsWhitespace: first = "Your password cannot contain whitespace.<br>"; break;
    case PasswordError::Mismatch: first = "The passwords do not match.<br>"; break;
    case PasswordError::SameAsPrevious:
      first = "Your new password cannot be the same as your previous password.<br>";
      break;
  }
  return first + std::string(help_text());
}

}  // namespace orv_app_lib::web::request::password
