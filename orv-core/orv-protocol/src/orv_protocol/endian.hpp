/*
 * Both readers rely on a little-endian host: one copies the bytes as they are, the other reverses
 * them first. The bytes 01 00 read as int16_t give 1 from from_le_bytes and 256 from
 * from_be_bytes.
 */
#pragma once
// Reading fixed-width numbers from byte slices of exactly their width.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace orv_protocol::endian {

// __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ typedef __int128 int128_t;

template <class T>
concept EndianRead = std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, int64_t> || std::is_same_v<T, int128_t> || std::is_same_v<T, float> || std::is_same_v<T, double>;

template <EndianRead T>
std::optional<T> from_le_bytes(std::span<const uint8_t> b) {
  if (b.size() != sizeof(T)) return std::nullopt;
  T v;
  // memcpy avoids the alignment and aliasing trouble of a pointer cast.
  std::memcpy(&v, b.data(), sizeof(T));
  return v;
}

template <EndianRead T>
std::optional<T> from_be_bytes(std::span<const uint8_t> b) {
  if (b.size() != sizeof(T)) return std::nullopt;
  uint8_t tmp[sizeof(T)];
  std::reverse_copy(b.begin(), b.end(), tmp);
  T v;
  std::memcpy(&v, tmp, sizeof(T));
  return v;
}

}  // namespace orv_protocol::endian
