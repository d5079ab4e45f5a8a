#pragma once
// One peristaltic pump head of a multi-channel stepper pump board.

#include <cstdint>
#include <string>

namespace hal_drivers::pump::peristaltic::ppx {

inline constexpr size_t kTubingMaterialCapacity = 24;

struct PpxConfig {
  float rev_per_ml = 24.0f;
  float frequency_scaling = 1.21f;
  float tubing_length_mm = 300.0f;
  float tubing_id_mm = 1.0f;
  std::string tubing_material;  // at most 24 bytes

  bool operator==(const PpxConfig&) const = default;
};

struct PpxStatus {
  uint8_t mode = 0;
  uint8_t status = 0;
  float rpm = 0.0f;
  int32_t position = 0;
  int32_t target_position = 0;
  bool in_position = false;
  bool paused = false;
};

struct Ppx {
  PpxConfig config;
  PpxStatus state;
};

}  // namespace hal_drivers::pump::peristaltic::ppx
