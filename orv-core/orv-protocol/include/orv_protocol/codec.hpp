#pragma once
// Compact binary record encoding (varints, zigzag for signed, little-endian
// floats) with COBS framing written straight into a Data buffer.
//
// A record type opts in with ORV_FIELDS(...): its fields are written in
// order, with nothing else. Enumerations opt in by declaring, next to the
// enum, `constexpr uint32_t orv_enum_variants(E) { return N; }`.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "orv_protocol/data.hpp"
#include "orv_protocol/error.hpp"
#include "orv_util/result.hpp"

#define ORV_FIELDS(...)                               \
  auto orv_fields() { return std::tie(__VA_ARGS__); } \
  auto orv_fields() const { return std::tie(__VA_ARGS__); }

namespace orv_protocol {

namespace codec {
template <class T, class = void>
struct Codec;
}  // namespace codec

// UTF-8 text of at most N bytes, held inline.
template <size_t N>
class Text {
 public:
  static constexpr size_t kCapacity = N;
  Text() = default;
  // Cuts nothing: a longer text gives nullopt.
  static std::optional<Text> from(std::string_view s) {
    if (s.size() > N) return std::nullopt;
    Text t;
    t.len_ = s.size();
    std::memcpy(t.buf_.data(), s.data(), s.size());
    return t;
  }
  std::string_view view() const { return {buf_.data(), len_}; }
  std::string str() const { return std::string(view()); }
  size_t size() const { return len_; }
  bool operator==(const Text& o) const { return view() == o.view(); }

 private:
  template <class, class>
  friend struct codec::Codec;
  std::array<char, N> buf_{};
  size_t len_ = 0;
};

namespace codec {

bool valid_utf8(const uint8_t* p, size_t n);

// Writes the record bytes COBS-encoded into a Data as they are produced.
class Writer {
 public:
  explicit Writer(data::Data& out) : out_(out.data()) {}

  void byte(uint8_t b) {
    if (pos_ >= kCap) {
      full_ = true;
      return;
    }
    if (b == 0) {
      out_[code_] = static_cast<uint8_t>(pos_ - code_);
      code_ = pos_++;
      return;
    }
    out_[pos_++] = b;
    if (pos_ - code_ == 0xFF) {
      out_[code_] = 0xFF;
      code_ = pos_++;
    }
  }
  void bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) byte(p[i]);
  }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<uint8_t>(v));
  }
  // Closes the last block and appends the 0x00 terminator.
  bool finish(data::Data& out) {
    if (full_ || pos_ >= kCap) return false;
    out_[code_] = static_cast<uint8_t>(pos_ - code_);
    out_[pos_++] = 0;
    out.set_size(pos_);
    return true;
  }

 private:
  static constexpr size_t kCap = data::Data::kCapacity;
  uint8_t* out_;
  size_t code_ = 0;
  size_t pos_ = 1;
  bool full_ = false;
};

// Reads decoded (un-stuffed) record bytes; the first failure sticks.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  bool fail(error::EncodingError e) {
    if (ok_) {
      ok_ = false;
      err_ = e;
    }
    return false;
  }
  bool ok() const { return ok_; }
  error::EncodingError error() const { return err_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  bool byte(uint8_t& b) {
    if (p_ == end_) return fail(error::EncodingError::UnexpectedEnd);
    b = *p_++;
    return true;
  }
  const uint8_t* take(size_t n) {
    if (remaining() < n) {
      fail(error::EncodingError::UnexpectedEnd);
      return nullptr;
    }
    const uint8_t* r = p_;
    p_ += n;
    return r;
  }
  // Unsigned varint of a Bits-wide type.
  template <unsigned Bits>
  bool varint(uint64_t& v) {
    constexpr unsigned kMax = (Bits + 6) / 7;
    constexpr unsigned kLastBits = Bits - 7 * (kMax - 1);
    v = 0;
    for (unsigned i = 0; i < kMax; ++i) {
      uint8_t b;
      if (!byte(b)) return false;
      if (i == kMax - 1) {
        if (b >= (1u << kLastBits)) return fail(error::EncodingError::BadVarint);
        v |= static_cast<uint64_t>(b) << (7 * i);
        return true;
      }
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return fail(error::EncodingError::BadVarint);
  }
  // A list length or text length: at most what is left to read.
  bool length(size_t& n) {
    uint64_t v;
    if (!varint<64>(v)) return false;
    if (v > remaining()) return fail(error::EncodingError::UnexpectedEnd);
    n = static_cast<size_t>(v);
    return true;
  }
  const uint8_t* position() const { return p_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
  error::EncodingError err_ = error::EncodingError::UnexpectedEnd;
};

template <class T>
concept Record = requires(T& t, const T& c) {
  t.orv_fields();
  c.orv_fields();
};

template <class T>
concept CodedEnum = std::is_enum_v<T> && requires(T e) {
  { orv_enum_variants(e) } -> std::convertible_to<uint32_t>;
};

template <>
struct Codec<uint8_t> {
  static void put(Writer& w, uint8_t v) { w.byte(v); }
  static bool get(Reader& r, uint8_t& v) { return r.byte(v); }
};
template <>
struct Codec<int8_t> {
  static void put(Writer& w, int8_t v) { w.byte(static_cast<uint8_t>(v)); }
  static bool get(Reader& r, int8_t& v) {
    uint8_t b;
    if (!r.byte(b)) return false;
    v = static_cast<int8_t>(b);
    return true;
  }
};
template <>
struct Codec<bool> {
  static void put(Writer& w, bool v) { w.byte(v ? 1 : 0); }
  static bool get(Reader& r, bool& v) {
    uint8_t b;
    if (!r.byte(b)) return false;
    if (b > 1) return r.fail(error::EncodingError::BadBool);
    v = b == 1;
    return true;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, uint8_t> && !std::is_same_v<T, bool>>> {
  static void put(Writer& w, T v) { w.varint(v); }
  static bool get(Reader& r, T& v) {
    uint64_t u;
    if (!r.varint<sizeof(T) * 8>(u)) return false;
    v = static_cast<T>(u);
    return true;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_signed_v<T> && std::is_integral_v<T> && !std::is_same_v<T, int8_t>>> {
  using U = std::make_unsigned_t<T>;
  static void put(Writer& w, T v) {
    w.varint(static_cast<U>((static_cast<U>(v) << 1) ^ static_cast<U>(v >> (sizeof(T) * 8 - 1))));
  }
  static bool get(Reader& r, T& v) {
    uint64_t u;
    if (!r.varint<sizeof(T) * 8>(u)) return false;
    U x = static_cast<U>(u);
    v = static_cast<T>((x >> 1) ^ static_cast<U>(-static_cast<T>(x & 1)));
    return true;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  static void put(Writer& w, T v) {
    Bits b;
    std::memcpy(&b, &v, sizeof b);
    for (size_t i = 0; i < sizeof b; ++i) w.byte(static_cast<uint8_t>(b >> (8 * i)));
  }
  static bool get(Reader& r, T& v) {
    const uint8_t* p = r.take(sizeof(Bits));
    if (!p) return false;
    Bits b = 0;
    for (size_t i = 0; i < sizeof b; ++i) b |= static_cast<Bits>(p[i]) << (8 * i);
    std::memcpy(&v, &b, sizeof b);
    return true;
  }
};

template <CodedEnum T>
struct Codec<T> {
  static void put(Writer& w, T v) { w.varint(static_cast<uint32_t>(v)); }
  static bool get(Reader& r, T& v) {
    uint64_t u;
    if (!r.varint<32>(u)) return false;
    if (u >= orv_enum_variants(T{})) return r.fail(error::EncodingError::BadEnum);
    v = static_cast<T>(u);
    return true;
  }
};

template <size_t N>
struct Codec<Text<N>> {
  static void put(Writer& w, const Text<N>& t) {
    w.varint(t.len_);
    w.bytes(reinterpret_cast<const uint8_t*>(t.buf_.data()), t.len_);
  }
  static bool get(Reader& r, Text<N>& t) {
    size_t n;
    if (!r.length(n)) return false;
    const uint8_t* p = r.take(n);
    if (!p) return false;
    if (!valid_utf8(p, n)) return r.fail(error::EncodingError::BadUtf8);
    if (n > N) return r.fail(error::EncodingError::Rejected);
    std::memcpy(t.buf_.data(), p, n);
    t.len_ = n;
    return true;
  }
};

// Unbounded owned text (used only by housekeeping records).
template <>
struct Codec<std::string> {
  static void put(Writer& w, const std::string& s) {
    w.varint(s.size());
    w.bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  static bool get(Reader& r, std::string& s) {
    size_t n;
    if (!r.length(n)) return false;
    const uint8_t* p = r.take(n);
    if (!p) return false;
    if (!valid_utf8(p, n)) return r.fail(error::EncodingError::BadUtf8);
    s.assign(reinterpret_cast<const char*>(p), n);
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void put(Writer& w, const std::optional<T>& v) {
    if (v) {
      w.byte(1);
      Codec<T>::put(w, *v);
    } else {
      w.byte(0);
    }
  }
  static bool get(Reader& r, std::optional<T>& v) {
    uint8_t b;
    if (!r.byte(b)) return false;
    if (b == 0) {
      v.reset();
      return true;
    }
    if (b != 1) return r.fail(error::EncodingError::BadOption);
    return Codec<T>::get(r, v.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void put(Writer& w, const std::vector<T>& v) {
    w.varint(v.size());
    for (const auto& e : v) Codec<T>::put(w, e);
  }
  // Every entry takes at least one byte, so the count is bounded by what is
  // left; the list grows entry by entry and never trusts the count.
  static bool get(Reader& r, std::vector<T>& v) {
    size_t n;
    if (!r.length(n)) return false;
    v.clear();
    for (size_t i = 0; i < n; ++i)
      if (!Codec<T>::get(r, v.emplace_back())) return false;
    return true;
  }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static void put(Writer& w, const std::array<T, N>& a) {
    for (const auto& e : a) Codec<T>::put(w, e);
  }
  static bool get(Reader& r, std::array<T, N>& a) {
    for (auto& e : a)
      if (!Codec<T>::get(r, e)) return false;
    return true;
  }
};

template <Record T>
struct Codec<T> {
  static void put(Writer& w, const T& v) {
    std::apply([&](const auto&... f) { (Codec<std::decay_t<decltype(f)>>::put(w, f), ...); }, v.orv_fields());
  }
  static bool get(Reader& r, T& v) {
    return std::apply([&](auto&... f) { return (Codec<std::decay_t<decltype(f)>>::get(r, f) && ...); }, v.orv_fields());
  }
};

// COBS-decodes src into dst (dst may equal src). Returns the decoded length
// or nullopt on bad stuffing. The input holds no 0x00.
std::optional<size_t> cobs_decode(const uint8_t* src, size_t n, uint8_t* dst);

}  // namespace codec

// Encodes a record into a COBS-stuffed payload ending in 0x00.
template <class T>
orv_util::Result<data::Data, error::Error> encode_payload(const T& record) {
  orv_util::Result<data::Data, error::Error> out{data::Data{}};
  data::Data& d = *out;
  codec::Writer w(d);
  codec::Codec<T>::put(w, record);
  if (!w.finish(d)) return orv_util::err(error::Error::encoding(error::EncodingError::BufferFull));
  return out;
}

// Decodes a record from its raw (un-stuffed) bytes; bytes after it are ignored.
template <class T>
orv_util::Result<T, error::Error> decode_record(std::span<const uint8_t> raw) {
  codec::Reader r(raw);
  orv_util::Result<T, error::Error> out{T{}};
  if (!codec::Codec<T>::get(r, *out)) return orv_util::err(error::Error::encoding(r.error()));
  return out;
}

// Decodes a record from a COBS-stuffed payload (the terminating 0x00 may be
// included as the last byte).
template <class T>
orv_util::Result<T, error::Error> decode_stuffed(std::span<const uint8_t> stuffed) {
  size_t n = stuffed.size();
  if (n > 0 && stuffed[n - 1] == 0) --n;
  uint8_t scratch[data::Data::kCapacity];
  if (n > sizeof scratch) return orv_util::err(error::Error::encoding(error::EncodingError::BadCobs));
  auto len = codec::cobs_decode(stuffed.data(), n, scratch);
  if (!len) return orv_util::err(error::Error::encoding(error::EncodingError::BadCobs));
  return decode_record<T>(std::span<const uint8_t>(scratch, *len));
}

}  // namespace orv_protocol
