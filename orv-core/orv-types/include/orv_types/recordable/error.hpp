#pragma once
// Errors of recordable streams.

#include <string>
#include <variant>

namespace orv_types::recordable::error {

class Error {
 public:
  struct Generic {
    std::string text;
  };
  // A JSON reading or writing failure, kept as its message.
  struct Json {
    std::string message;
  };

  static Error generic(std::string text) { return Error(Generic{std::move(text)}); }
  static Error json(std::string message) { return Error(Json{std::move(message)}); }

  bool is_generic() const { return std::holds_alternative<Generic>(v_); }
  // "Generic Recordable Error", or the JSON error's text.
  std::string text() const;
  // "Generic(\"...\")" or "Json(...)".
  std::string debug() const;

 private:
  explicit Error(std::variant<Generic, Json> v) : v_(std::move(v)) {}
  std::variant<Generic, Json> v_;
};

}  // namespace orv_types::recordable::error
