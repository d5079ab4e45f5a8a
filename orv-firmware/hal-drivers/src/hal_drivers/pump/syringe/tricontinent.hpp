#pragma once
// TriContinent C-series syringe pump over CAN: status queries, position
// history and resolution-mode rescaling.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace hal_drivers::pump::syringe::tricontinent::c_series {

struct CanMessage {
  std::array<uint8_t, 8> data{};
  uint8_t len = 0;
  // Identifier fields: A one bit, B and C three bits, the node four bits.
  uint8_t a = 0;
  uint8_t b = 0;
  uint8_t node = 0;
  uint8_t c = 0;

  // Standard 11-bit identifier: A × 1024 + B × 128 + node × 8 + C.
  uint16_t standard_id() const {
    return static_cast<uint16_t>((a & 0x01) * 1024 + (b & 0x07) * 128 + (node & 0x0f) * 8 + (c & 0x07));
  }
  // A status query (A 0, B 2, C 6) carrying `bytes` (at most 8).
  static CanMessage status_query(uint8_t node, std::span<const uint8_t> bytes);

  bool operator==(const CanMessage&) const = default;
};

// One repeatable status query: sent while inside its window, up to a number of tries.
struct QueryWindow {
  uint64_t window = 0;
  uint64_t last_sent = 0;
  uint8_t tries = 0;
};

struct PumpQuery {
  enum class Kind : uint8_t { Q33, Q31_39, Q34 };

  uint8_t node = 0;
  std::array<QueryWindow, 3> queries{};  // by Kind
  std::optional<Kind> awaited;

  // The next status query: 0x33, then 0x31 0x39, then 0x34, each while
  // now < window + last sending, it is not awaited and has few enough earlier
  // tries (2, 4, 2); the one sent becomes awaited. Otherwise 0x30, nothing awaited.
  CanMessage query(uint64_t now);
};

struct PumpStatus {
  static constexpr size_t kHistory = 10;

  void record_position(int32_t position);
  // Fewer than 4 recorded: all recorded equal `position`; else the last three do.
  bool last_position_matches_history(int32_t position) const;

 private:
  std::array<int32_t, kHistory> positions_{};
  size_t next_ = 0;
  size_t count_ = 0;
};

struct Input {
  std::array<uint32_t, 4> increments{};
  uint32_t further = 0;  // one more increment value rescaled with the four
  double speed = 0.0;
  uint8_t model = 0;

  // Resolution modes: 0 normal, 1 and 2 fine. Fine -> normal divides by 8,
  // normal -> fine multiplies by 8 (saturated); the speed follows for mode 2,
  // by 8.0 (16.0 for model 2). Other changes leave everything as it is.
  void rescale_increments(uint8_t from, uint8_t to);
};

}  // namespace hal_drivers::pump::syringe::tricontinent::c_series
