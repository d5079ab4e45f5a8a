/*
 * Builds the library's common error value: a kind, a shared source of ready-made texts and, for
 * response errors, a numeric code. The factories render the display and debug texts at
 * construction, so the failure they describe need not be kept. display(), debug() and source()
 * later read those strings back. Names and messages come from tables indexed by enum value, so
 * table order and enum order must stay in step.
 */
#include "orv_app_lib/error.hpp"

#include "common/error/foreign.hpp"

#include <array>
#include <cstdio>
#include <cstring>

namespace orv_app_lib::error {
namespace {

struct CodeInfo {
  std::string_view name;
  std::string_view message;
};

// The position is the numeric code: entry 0 is UserNotFound, entry 6 InvalidPassword and entry 22
// PasswordExpired. An entry inserted in the middle would shift the texts of the codes after it, so
// new ones belong at the end, together with the array size.
constexpr std::array<CodeInfo, 23> kCodes{{
    {"UserNotFound", "user not found"},
    {"Unauthorized", "unauthorized"},
    {"RecordNotFound", "record not found"},
    {"RecordExists", "record exists"},
    {"MissingRequestContent", "missing request content"},
    {"InvalidRequestContent", "invalid request content"},
    {"InvalidPassword", "invalid password"},
    {"InvalidModel", "invalid model"},
    {"InvalidAccountToken", "invalid account token"},
    {"ErrorSaving", "error saving"},
    {"DatabaseError", "database error"},
    {"UserAccountLocked", "user account locked"},
    {"RecipeIsActive", "recipe is active"},
    {"ErrorUpdatingSimParams", "error updating sim params"},
    {"DeviceAdditionError", "device addition error"},
    {"ContainerAdditionError", "container addition error"},
    {"UserSessionNotFound", "user session not found"},
    {"RecipeCompilationError", "recipe compilation error"},
    {"PasswordResetTokenExpired", "reset password token expired"},
    {"RegistrationTokenExpired", "registration token expired"},
    {"InvalidRegistrationToken", "invalid registration token"},
    {"UsernameAlreadyExists", "username already exists"},
    {"PasswordExpired", "password expired"},
}};

// Owns its strings, so it stays valid after the error it was made from is gone.
class TextSource final : public ErrorSource {
 public:
  TextSource(std::string d, std::string g, std::optional<std::string> c)
      : display_(std::move(d)), debug_(std::move(g)), cause_(std::move(c)) {}
  std::string display() const override { return display_; }
  std::string debug() const override { return debug_; }
  std::optional<std::string> cause() const override { return cause_; }

 private:
  std::string display_, debug_;
  std::optional<std::string> cause_;
};

// Read by kind_name without a bounds check: each Error::Kind needs its name here, at the position
// of its enum value.
constexpr std::array<std::string_view, 20> kKindNames{
    "Multipart", "SessionRead",   "SessionWrite", "Http",     "Other",    "OrvContainers", "OrvEvents",
    "OrvTypes",  "Common",        "Csv",          "Database", "Generic",  "Json",          "PasswordHasher",
    "Radix",     "ResponseError", "Orm",          "Io",       "Unescape", "ZipError"};

// Indexed by PasswordHasherError in the same unchecked way.
constexpr std::array<std::string_view, 5> kHasherNames{"UnknownAlgorithm", "BadHash", "EmptyHash", "InvalidIterations",
                                                       "InvalidArgon2Salt"};

}  // namespace

// A code outside the table, such as 65535, gives "unknown" instead of reading past the end.
std::string_view message(ResponseError code) {
  auto n = static_cast<uint16_t>(code);
  return n < kCodes.size() ? kCodes[n].message : std::string_view("unknown");
}

std::string_view name(ResponseError code) {
  auto n = static_cast<uint16_t>(code);
  return n < kCodes.size() ? kCodes[n].name : std::string_view("Unknown");
}

// Gives the number, not the words: code 6 becomes "6", while message() gives "invalid password".
std::string display(ResponseError code) { return std::to_string(static_cast<uint16_t>(code)); }

// Accepts 0 to 22 and 65535. Numbers from 23 to 65534 give none, so a caller does not get an enum
// value that has no table entry by accident.
std::optional<ResponseError> response_error_from(uint16_t n) {
  if (n < kCodes.size() || n == 65535) return static_cast<ResponseError>(n);
  return std::nullopt;
}

std::shared_ptr<const ErrorSource> text_source(std::string display, std::string debug,
                                               std::optional<std::string> cause) {
  return std::make_shared<TextSource>(std::move(display), std::move(debug), std::move(cause));
}

std::string debug_quote(std::string_view text) { return common::error::quoted(text); }

std::string_view kind_name(Error::Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }

Error::Error(Kind kind, std::shared_ptr<const ErrorSource> source) : kind_(kind), source_(std::move(source)) {}

// Displays as the number and debugs as the name: code 6 shows "6" and
// ResponseError(InvalidPassword). The qualifier on display is needed, since inside the class the
// plain name would find the member function.
Error::Error(ResponseError code)
    : kind_(Kind::ResponseError),
      code_(code),
      source_(text_source(error::display(code), std::string(error::name(code)))) {}

// The display text carries the "Generic: " prefix before the quoted text, while debug() adds the
// kind name itself and so is given the quoted text alone.
Error Error::generic(std::string text) {
  auto q = debug_quote(text);
  return Error(Kind::Generic, text_source("Generic: " + q, q));
}

// Kind and texts stay those of a generic error; only the flag sets it apart. bad_request works the
// same way.
Error Error::unavailable(std::string text) {
  Error e = generic(std::move(text));
  e.unavailable_ = true;
  return e;
}

Error Error::bad_request(std::string text) {
  Error e = generic(std::move(text));
  e.bad_request_ = true;
  return e;
}

// Error number 2, for instance, gives the debug text "Io(Os { code: 2, message: ... })", with the
// system's message in quoted form.
Error Error::io(std::error_code ec) {
  auto msg = ec.message();
  auto dbg = "Os { code: " + std::to_string(ec.value()) + ", message: " + debug_quote(msg) + " }";
  return Error(Kind::Io, text_source(msg, dbg));
}

Error Error::json(std::string text) {
  // Made before the return statement, which moves the text away. The other factories that take a
  // string keep the same order.
  auto d = "Error(" + debug_quote(text) + ")";
  return Error(Kind::Json, text_source(std::move(text), std::move(d)));
}

Error Error::http(std::string text) {
  auto d = debug_quote(text);
  return Error(Kind::Http, text_source(std::move(text), std::move(d)));
}

Error Error::other(std::string text) {
  auto d = debug_quote(text);
  return Error(Kind::Other, text_source(std::move(text), std::move(d)));
}

Error Error::password_hasher(PasswordHasherError k) {
  auto n = std::string(kHasherNames[static_cast<size_t>(k)]);
  return Error(Kind::PasswordHasher, text_source("PasswordHasher: " + n, n));
}

Error Error::session_read(std::string text) {
  auto d = debug_quote(text);
  return Error(Kind::SessionRead, text_source(std::move(text), std::move(d)));
}

Error Error::session_write(std::string text) {
  auto d = debug_quote(text);
  return Error(Kind::SessionWrite, text_source(std::move(text), std::move(d)));
}

// The one factory here that accepts a cause; source() hands it on for this kind.
Error Error::multipart(std::string text, std::optional<std::string> cause) {
  auto d = debug_quote(text);
  return Error(Kind::Multipart, text_source(std::move(text), std::move(d), std::move(cause)));
}

// Without a source the kind's name stands in, so the result still says something.
std::string Error::display() const {
  // Variants that wrap another error show its text unchanged.
  return source_ ? source_->display() : std::string(kind_name(kind_));
}

// Wraps the source's debug text in the kind's name. With no source the parentheses stay empty, as
// in "Io()".
std::string Error::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  if (source_) out += source_->debug();
  out += ')';
  return out;
}

// The listed kinds report no cause even if their source holds one. The remaining kinds pass on
// what the source has, which may also be none.
std::optional<std::string> Error::source() const {
  switch (kind_) {
    case Kind::Http:
    case Kind::OrvContainers:
    case Kind::Csv:
    case Kind::Generic:
    case Kind::PasswordHasher:
    case Kind::Radix:
    case Kind::ResponseError:
    case Kind::Orm: return std::nullopt;
    default: return source_ ? source_->cause() : std::nullopt;
  }
}

}  // namespace orv_app_lib::error
