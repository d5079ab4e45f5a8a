/*
 * Produces the readable text and the debug form of the common error type, which holds one of
 * seventeen kinds of error in p_. kind() selects the alternative, and the numbers given to
 * std::get must match the kinds. text() gives the bare message, while debug() wraps the inner form
 * in the kind's name, as in Mode(InvalidMode). I/O errors are also built and printed here.
 */
#include "common/error/error.hpp"

#include <cstdio>
#include <cstring>

namespace common::error {

std::string CustomError::debug() const { return "CustomError { message: " + error::quoted(message) + " }"; }

// Keeps the errno value in the code, so callers can still test for it, and puts the context before
// the system's message, as in "context: message".
IoError IoError::from_errno(int err, std::string_view context) {
  std::string msg = std::strerror(err);
  if (!context.empty()) msg = std::string(context) + ": " + msg;
  return IoError{std::error_code(err, std::generic_category()), std::move(msg)};
}

std::string IoError::debug() const {
  // The generic io_error code marks an error of kind Other, which prints without a number; other
  // codes print as system errors with theirs.
  if (code == std::make_error_code(std::errc::io_error))
    return "Custom { kind: Other, error: " + error::quoted(message) + " }";
  return "Os { code: " + std::to_string(code.value()) + ", message: " + error::quoted(message) + " }";
}

std::string_view kind_name(Error::Kind k) {
  // Indexed by the value of Kind without a range check, so a new kind needs its name at the same
  // position.
  static constexpr std::string_view names[] = {
      "Action", "ApplicationUpdate", "Custom",   "Device",         "Interface",   "UserId", "Mode",
      "Json",   "BinaryPayload",     "Protocol", "ProtocolDevice", "RecipeError", "RpiPal", "StdIo",
      "TomlDe", "TomlSer",           "Zip"};
  return names[static_cast<size_t>(k)];
}

// The switch has no default, so the compiler can warn when a new kind is not handled; the empty
// string after it is only for a value outside the enum.
std::string Error::text() const {
  switch (kind()) {
    case Kind::Action: return std::get<0>(p_).text();
    case Kind::ApplicationUpdate: return std::string(common::fs::app::to_string(std::get<1>(p_)));
    case Kind::Custom: return std::get<2>(p_).text();
    case Kind::Device: return std::get<3>(p_).text();
    case Kind::Interface: return std::get<4>(p_).text();
    case Kind::UserId: return "InvalidUserId";
    case Kind::Mode: return "InvalidMode";
    case Kind::Json: return std::get<7>(p_).message;
    case Kind::BinaryPayload: return std::get<8>(p_).message;
    // The two protocol kinds give a fixed word here; their detail appears only in debug().
    case Kind::Protocol: return "Protocol";
    case Kind::ProtocolDevice: return "ProtocolDevice";
    case Kind::RecipeError: return std::get<11>(p_).text();
    case Kind::RpiPal: return std::get<12>(p_).text;
    case Kind::StdIo: return std::get<13>(p_).text();
    case Kind::TomlDe: return std::get<14>(p_).message;
    case Kind::TomlSer: return std::get<15>(p_).message;
    case Kind::Zip: return std::get<16>(p_).message;
  }
  return {};
}

std::string Error::debug() const {
  std::string inner;
  switch (kind()) {
    case Kind::Action: inner = std::get<0>(p_).debug(); break;
    case Kind::ApplicationUpdate: inner = std::string(common::fs::app::to_string(std::get<1>(p_))); break;
    case Kind::Custom: inner = std::get<2>(p_).debug(); break;
    case Kind::Device: inner = std::get<3>(p_).debug(); break;
    case Kind::Interface: inner = std::get<4>(p_).debug(); break;
    case Kind::UserId: inner = "InvalidUserId"; break;
    case Kind::Mode: inner = "InvalidMode"; break;
    case Kind::Json: inner = error::quoted(std::get<7>(p_).message); break;
    case Kind::BinaryPayload: inner = error::quoted(std::get<8>(p_).message); break;
    case Kind::TomlDe: inner = error::quoted(std::get<14>(p_).message); break;
    case Kind::TomlSer: inner = error::quoted(std::get<15>(p_).message); break;
    case Kind::Zip: inner = error::quoted(std::get<16>(p_).message); break;
    // Foreign errors carry a debug string prepared when they were wrapped, so it goes in as it is,
    // without quoting.
    case Kind::Protocol: inner = std::get<9>(p_).debug; break;
    case Kind::ProtocolDevice: inner = std::get<10>(p_).debug; break;
    case Kind::RecipeError: inner = std::get<11>(p_).debug(); break;
    case Kind::RpiPal: inner = std::get<12>(p_).debug; break;
    case Kind::StdIo: inner = std::get<13>(p_).debug(); break;
  }
  return std::string(kind_name(kind())) + "(" + inner + ")";
}

std::optional<IoError> Error::cause() const {
  switch (kind()) {
    // Only JSON and Zip errors can carry an underlying I/O error, and even there it may be absent.
    case Kind::Json: return std::get<7>(p_).io;
    case Kind::Zip: return std::get<16>(p_).io;
    default: return std::nullopt;
  }
}

}  // namespace common::error
