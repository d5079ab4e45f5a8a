#pragma once
// Fixed-capacity byte buffer holding one protocol frame or payload, inline.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "orv_protocol/error.hpp"
#include "orv_util/result.hpp"

namespace orv_protocol::data {

class Data {
 public:
  static constexpr size_t kCapacity = 4096;

  Data() {}  // leaves the bytes uninitialised: only [0, size) is ever read
  Data(const Data& o) : len_(o.len_) { std::memcpy(buf_, o.buf_, len_); }
  Data& operator=(const Data& o) {
    if (this != &o) {
      len_ = o.len_;
      std::memcpy(buf_, o.buf_, len_);
    }
    return *this;
  }

  static orv_util::Result<Data, error::Error> from_slice(std::span<const uint8_t> bytes);

  void clear() { len_ = 0; }
  orv_util::Status<error::Error> extend_from_slice(std::span<const uint8_t> bytes);
  orv_util::Status<error::Error> push(uint8_t b);

  // Frames this buffer as a v1 frame (the payload is normally the output
  // of encode_payload). Fails with BufferFull over 4085 payload bytes.
  orv_util::Result<Data, error::Error> to_v1_protocol(uint8_t device_id, uint16_t command) &&;

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return buf_; }
  uint8_t* data() { return buf_; }
  std::span<const uint8_t> span() const { return {buf_, len_}; }
  uint8_t operator[](size_t i) const { return buf_[i]; }
  uint8_t& operator[](size_t i) { return buf_[i]; }

  // Sets the length after writing into data() directly; n <= kCapacity.
  void set_size(size_t n) { len_ = n <= kCapacity ? n : kCapacity; }

  // "Data([1, 3, 0])"
  std::string debug_string() const;

  bool operator==(const Data& o) const { return len_ == o.len_ && std::memcmp(buf_, o.buf_, len_) == 0; }

 private:
  size_t len_ = 0;
  uint8_t buf_[kCapacity];
};

}  // namespace orv_protocol::data
