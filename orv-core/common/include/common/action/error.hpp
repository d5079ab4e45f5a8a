#pragma once
// Errors of device actions.

#include <string>
#include <variant>

namespace common::action {

namespace pump::error {
enum class Error { Peristaltic, Syringe };
std::string text(Error e);
}  // namespace pump::error

namespace valve::error {
enum class Error { Rotary, Pinch, Solenoid };
std::string text(Error e);
}  // namespace valve::error

namespace pressure::error {
enum class Error { Rotary, Pinch };
std::string text(Error e);
}  // namespace pressure::error

namespace balance::error {
enum class Error { Transparent };
std::string text(Error e);
}  // namespace balance::error

namespace ph::error {
enum class Error { Transparent };
std::string text(Error e);
}  // namespace ph::error

namespace error {

struct InvalidAction {
  std::string text;

  InvalidAction() = default;
  explicit InvalidAction(std::string t) : text(std::move(t)) {}
  // Out of line: inlined into the moves of `Error::Payload`, g++ 12 takes the
  // string of another alternative for uninitialized (-Wmaybe-uninitialized).
  InvalidAction(const InvalidAction&);
  InvalidAction(InvalidAction&&) noexcept;
  InvalidAction& operator=(const InvalidAction&);
  InvalidAction& operator=(InvalidAction&&) noexcept;
  ~InvalidAction();
};

// Kinds in order: invalid action, pump, valve, balance, pressure.
class Error {
 public:
  using Payload = std::variant<InvalidAction, pump::error::Error, valve::error::Error, balance::error::Error,
                               pressure::error::Error>;

  Error(Payload p) : payload_(std::move(p)) {}
  static Error invalid_action(std::string text) { return Error(InvalidAction{std::move(text)}); }

  const Payload& payload() const { return payload_; }
  // "Invalid Action: \"...\"" or the family error's text.
  std::string text() const;
  std::string debug() const;
  bool operator==(const Error& o) const;

 private:
  Payload payload_;
};

}  // namespace error
}  // namespace common::action
