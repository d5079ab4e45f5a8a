/*
 * Fills and prints a byte buffer of fixed capacity. Each write checks the room left before it
 * touches the buffer, so a failed call changes nothing.
 */
#include "orv_protocol/data.hpp"

#include <string>

namespace orv_protocol::data {

using error::Error;

orv_util::Result<Data, Error> Data::from_slice(std::span<const uint8_t> bytes) {
  if (bytes.size() > kCapacity) return orv_util::err(Error::from_slice_error());
  // The Result is made first and filled through a reference, so the bytes are copied once.
  orv_util::Result<Data, Error> out{Data{}};
  Data& d = *out;
  if (!bytes.empty()) std::memcpy(d.buf_, bytes.data(), bytes.size());
  d.len_ = bytes.size();
  return out;
}

orv_util::Status<Error> Data::extend_from_slice(std::span<const uint8_t> bytes) {
  // Subtracting from the capacity cannot wrap while len_ stays within it, whereas adding the sizes
  // could.
  if (bytes.size() > kCapacity - len_) return orv_util::err(Error::from_slice_error());
  if (!bytes.empty()) std::memcpy(buf_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return orv_util::Ok{};
}

orv_util::Status<Error> Data::push(uint8_t b) {
  if (len_ >= kCapacity) return orv_util::err(Error::push_error());
  buf_[len_++] = b;
  return orv_util::Ok{};
}

std::string Data::debug_string() const {
  std::string s = "Data([";
  for (size_t i = 0; i < len_; ++i) {
    if (i) s += ", ";
    s += std::to_string(buf_[i]);
  }
  s += "])";
  return s;
}

}  // namespace orv_protocol::data
