#pragma once

#include <cstdint>
#include <optional>

namespace hal_drivers::motor_control::tmc {

// Motor of a multi-axis module; the TMCL motor number is the value.
enum class MotorIndex : uint8_t { One = 0, Two, Three, Four, Five, Six };

inline std::optional<MotorIndex> motor_index(uint8_t n) {
  if (n > 5) return std::nullopt;
  return static_cast<MotorIndex>(n);
}

inline MotorIndex next(MotorIndex m) {
  return m == MotorIndex::Six ? MotorIndex::One : static_cast<MotorIndex>(static_cast<uint8_t>(m) + 1);
}

// Motion constants: 200 full steps per revolution, 256 microsteps per step.
inline constexpr int kFullStepsPerRev = 200;
inline constexpr int kMicrosteps = 256;
inline constexpr int kMicrostepsPerRev = kFullStepsPerRev * kMicrosteps;

}  // namespace hal_drivers::motor_control::tmc
