#pragma once
// Application error codes and the web error that handlers return.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orv_app_lib::error {

enum class ResponseError : uint16_t {
  UserNotFound = 0,
  Unauthorized = 1,
  RecordNotFound = 2,
  RecordExists = 3,
  MissingRequestContent = 4,
  InvalidRequestContent = 5,
  InvalidPassword = 6,
  InvalidModel = 7,
  InvalidAccountToken = 8,
  ErrorSaving = 9,
  DatabaseError = 10,
  UserAccountLocked = 11,
  RecipeIsActive = 12,
  ErrorUpdatingSimParams = 13,
  DeviceAdditionError = 14,
  ContainerAdditionError = 15,
  UserSessionNotFound = 16,
  RecipeCompilationError = 17,
  PasswordResetTokenExpired = 18,
  RegistrationTokenExpired = 19,
  InvalidRegistrationToken = 20,
  UsernameAlreadyExists = 21,
  PasswordExpired = 22,
  Unknown = 65535,
};

// Fixed lower-case message of a code.
std::string_view message(ResponseError code);
// Name of a code ("InvalidModel").
std::string_view name(ResponseError code);
// Display text: the number in decimal.
std::string display(ResponseError code);
// The code for a number, if it exists.
std::optional<ResponseError> response_error_from(uint16_t n);

enum class PasswordHasherError { UnknownAlgorithm, BadHash, EmptyHash, InvalidIterations, InvalidArgon2Salt };

// What an error variant holds: its display text, debug form and cause.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  // Display text of the held error's own cause, if any.
  virtual std::optional<std::string> cause() const { return std::nullopt; }
};

// A source given by its texts (library errors, boxed errors).
std::shared_ptr<const ErrorSource> text_source(std::string display, std::string debug,
                                               std::optional<std::string> cause = std::nullopt);

// Text in debug form: double quotes, backslash escapes.
std::string debug_quote(std::string_view text);

class Error {
 public:
  enum class Kind : uint8_t {
    Multipart,
    SessionRead,
    SessionWrite,
    Http,
    Other,
    OrvContainers,
    OrvEvents,
    OrvTypes,
    Common,
    Csv,
    Database,
    Generic,
    Json,
    PasswordHasher,
    Radix,
    ResponseError,
    Orm,
    Io,
    Unescape,
    ZipError,
  };

  Error(Kind kind, std::shared_ptr<const ErrorSource> source);
  Error(ResponseError code);  // NOLINT: converts like the other variants

  static Error generic(std::string text);
  // Generic(text), answered over HTTP with 503 rather than 500: the server
  // cannot take the request now (the audit trail's backlog is full).
  static Error unavailable(std::string text);
  // Generic(text), answered over HTTP with 400: the request lacks what the
  // route needs (a Host to build a link from).
  static Error bad_request(std::string text);
  static Error io(std::error_code ec);
  static Error json(std::string text);
  static Error http(std::string text);
  static Error other(std::string text);
  static Error password_hasher(PasswordHasherError kind);
  static Error session_read(std::string text);
  static Error session_write(std::string text);
  static Error multipart(std::string text, std::optional<std::string> cause = std::nullopt);

  Kind kind() const { return kind_; }
  std::optional<ResponseError> code() const { return code_; }
  std::string display() const;
  std::string debug() const;
  std::optional<std::string> source() const;
  // Made by `unavailable`.
  bool is_unavailable() const { return unavailable_; }
  // Made by `bad_request`.
  bool is_bad_request() const { return bad_request_; }
  // The held value, for callers that know the variant.
  const ErrorSource* held() const { return source_.get(); }

 private:
  Kind kind_;
  bool unavailable_ = false;
  bool bad_request_ = false;
  std::optional<ResponseError> code_;
  std::shared_ptr<const ErrorSource> source_;
};

std::string_view kind_name(Error::Kind kind);

}  // namespace orv_app_lib::error
