#pragma once
// Owner of live state, rows, files and messages: the physical lab or one
// simulation user.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orv_util/result.hpp"

namespace common::types::user {

namespace error {
enum class Error { InvalidUserId };
inline std::string text(Error) { return "InvalidUserId"; }
inline std::string debug(Error) { return "InvalidUserId"; }
}  // namespace error

class UserId {
 public:
  enum class Kind : uint8_t { Lab, User };

  static UserId lab() { return UserId(Kind::Lab, 0); }
  static UserId user(uint64_t n) { return UserId(Kind::User, n); }

  // "L" is the lab; otherwise an unsigned 64-bit decimal number ("+" allowed).
  static orv_util::Result<UserId, error::Error> parse(std::string_view text);
  static orv_util::Result<UserId, error::Error> parse(const std::optional<std::string>& text);

  Kind kind() const { return kind_; }
  bool is_lab() const { return kind_ == Kind::Lab; }
  // The user number; 0 for the lab.
  uint64_t number() const { return n_; }

  // "L" or the decimal digits.
  std::string to_string() const;
  // "Lab" or "User(n)".
  std::string debug() const;

  bool operator==(const UserId&) const = default;

 private:
  UserId(Kind k, uint64_t n) : kind_(k), n_(n) {}
  Kind kind_ = Kind::Lab;
  uint64_t n_ = 0;
};

}  // namespace common::types::user

template <>
struct std::hash<common::types::user::UserId> {
  size_t operator()(const common::types::user::UserId& u) const noexcept {
    return std::hash<uint64_t>{}(u.number()) ^ (u.is_lab() ? 0x9e3779b97f4a7c15ULL : 0);
  }
};
