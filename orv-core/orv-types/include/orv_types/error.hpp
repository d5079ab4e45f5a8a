/*
 * Wraps an error from one of several domain areas in a single variant-backed type, so callers can
 * pass it on and still ask which area failed. The setup error defined first is one of those
 * alternatives.
 */
#pragma once
// The error of the domain-types package and the setup error.

#include <optional>
#include <string>
#include <variant>

#include "common/error/error.hpp"
#include "common/json/json.hpp"
#include "orv_types/connection/connection.hpp"
#include "orv_types/container/container.hpp"
#include "common/types/mode.hpp"
#include "common/types/user.hpp"
#include "orv_types/recordable/error.hpp"

namespace orv_types::setup::error {

class Error {
 public:
  static Error activation() { return Error(true, {}); }
  static Error generic(std::string text) { return Error(false, std::move(text)); }
  bool is_activation() const { return activation_; }
  // "Setup Activation Error" or "Generic Setup Error".
  std::string text() const { return activation_ ? "Setup Activation Error" : "Generic Setup Error"; }
  // The only output that shows a generic error's own text, JSON-quoted as in Generic("x"); text()
  // gives a fixed phrase instead.
  std::string debug() const { return activation_ ? "Activation" : "Generic(" + common::json::quote(text_) + ")"; }

 private:
  Error(bool a, std::string t) : activation_(a), text_(std::move(t)) {}
  bool activation_;
  std::string text_;
};

}  // namespace orv_types::setup::error

namespace orv_types::error {

class Error {
 public:
  using Payload = std::variant<connection::error::Error, container::error::Error, common::error::Error,
                               common::types::user::error::Error, recordable::error::Error, setup::error::Error,
                               common::types::mode::error::Error>;
  // Must keep the order of Payload's alternatives, because kind() casts the variant index: a setup
  // error has index 5, hence Setup.
  enum class Kind { Connection, Container, Common, UserId, Recordable, Setup, Mode };

  // Implicit, so an area's error converts by itself where this type is expected.
  template <class E>
  Error(E e) : p_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(p_.index()); }
  const Payload& payload() const { return p_; }
  std::string text() const;

 private:
  Payload p_;
};

}  // namespace orv_types::error
