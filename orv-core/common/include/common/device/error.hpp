/*
 * Pairs a failure kind with one number, and keeps the two consistent by making the factories the
 * way to build an error from parts.
 */
#pragma once
// Errors of the device registry.

#include <cstdint>
#include <string>

namespace common::device::error {

class Error {
 public:
  enum class Kind { AdditionError, InvalidType, InvalidIndex, InvalidConfig, InvalidVirtualDeviceId };

  static Error addition() { return Error(Kind::AdditionError, 0); }
  static Error invalid_type() { return Error(Kind::InvalidType, 0); }
  static Error invalid_index(uint64_t index) { return Error(Kind::InvalidIndex, index); }
  static Error invalid_config() { return Error(Kind::InvalidConfig, 0); }
  static Error invalid_virtual_device_id(uint64_t id) { return Error(Kind::InvalidVirtualDeviceId, id); }

  // Check this before using value(): 0 is a possible index or id, but also the filler for kinds
  // that carry no number.
  Kind kind() const { return kind_; }
  // The index of InvalidIndex or the id of InvalidVirtualDeviceId.
  uint64_t value() const { return value_; }
  std::string text() const;
  std::string debug() const;
  // Compares kind and number, so invalid_index(3) differs from invalid_index(4).
  bool operator==(const Error&) const = default;

 private:
  Error(Kind k, uint64_t v) : kind_(k), value_(v) {}
  Kind kind_;
  uint64_t value_;
};

}  // namespace common::device::error
