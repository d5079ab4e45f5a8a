/*
 * Turns an error into words by its kind: text() gives the bare reason, debug() a structured form
 * for logs. NoAddress uses fixed wording and reads neither `ec` nor `message`.
 */
#include "orv_bg/error.hpp"

namespace orv_bg {

std::string Error::text() const {
  switch (kind) {
    case Kind::Io: return ec.message();
    case Kind::NoAddress: return "could not resolve to any address";
    case Kind::Other: return message;
  }
  // Reached only by a kind the switch does not name.
  return message;
}

std::string Error::debug() const {
  switch (kind) {
    case Kind::Io: return "Io { code: " + std::to_string(ec.value()) + ", message: \"" + ec.message() + "\" }";
    case Kind::NoAddress: return "Io { kind: InvalidInput, message: \"could not resolve to any address\" }";
    case Kind::Other: return "Io { kind: Other, error: " + message + " }";
  }
  return message;
}

}  // namespace orv_bg
