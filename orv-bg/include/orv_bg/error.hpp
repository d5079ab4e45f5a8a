#pragma once
// Errors of the background device service.

#include <cstdint>
#include <string>
#include <system_error>

namespace orv_bg {

struct Error {
  enum class Kind : std::uint8_t {
    Io,         // an operating-system error; `ec` tells which
    NoAddress,  // "could not resolve to any address"
    Other,      // a generic error carrying its text
  };
  Kind kind = Kind::Other;
  std::error_code ec;
  std::string message;

  static Error io(std::error_code e) { return Error{Kind::Io, e, {}}; }
  static Error no_address() { return Error{Kind::NoAddress, {}, {}}; }
  static Error other(std::string text) { return Error{Kind::Other, {}, std::move(text)}; }

  std::string text() const;
  std::string debug() const;
};

}  // namespace orv_bg
