/*
 * Describes a device link failure as a kind plus, for protocol failures, the underlying error; the
 * private constructor leaves the named factories as the way to build one, which keeps the two in
 * step.
 */
#pragma once
// Errors of a device link.

#include <optional>
#include <string>

#include "common/error/foreign.hpp"

namespace common::interface::error {

class Error {
 public:
  enum class Kind { ProtocolError, NoMessage, DataError, VirtualDeviceError };

  // Holds the protocol error, which the text does not show.
  static Error protocol(common::error::ForeignError e) { return Error(Kind::ProtocolError, std::move(e)); }
  static Error no_message() { return Error(Kind::NoMessage, std::nullopt); }
  static Error data() { return Error(Kind::DataError, std::nullopt); }
  static Error virtual_device() { return Error(Kind::VirtualDeviceError, std::nullopt); }

  Kind kind() const { return kind_; }
  const std::optional<common::error::ForeignError>& protocol_error() const { return protocol_; }
  std::string text() const;
  std::string debug() const;
  // Compares the kind alone, so two ProtocolError values holding different protocol errors are
  // equal.
  bool operator==(const Error& o) const { return kind_ == o.kind_; }

 private:
  Error(Kind k, std::optional<common::error::ForeignError> p) : kind_(k), protocol_(std::move(p)) {}
  Kind kind_;
  // Set only through protocol(); the other factories pass nullopt, so check before dereferencing.
  std::optional<common::error::ForeignError> protocol_;
};

}  // namespace common::interface::error
