#pragma once
// Instrument records of the library that the server does not drive.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <spdlog/common.h>

#include "orv_util/result.hpp"

namespace hal_drivers::mass_flow::sensirion {
struct Slf3xTxdcr {
  float flow_scale_factor = 500.0f;
  float temperature_scale_factor = 200.0f;
};
}  // namespace hal_drivers::mass_flow::sensirion

namespace hal_drivers::ph::atlas {
struct AtlasPh {
  std::optional<uint64_t> last_reading;
  float ph = 0.0f;
  float temperature = 0.0f;
};
}  // namespace hal_drivers::ph::atlas

namespace hal_drivers::pressure::transducer::hsc {
struct HscTxdcr {
  float pressure_min = 0.0f;
  float pressure_max = 15.0f;
  uint16_t output_min = 1638;   // 10 % of 2^14
  uint16_t output_max = 14745;  // 90 % of 2^14
};
}  // namespace hal_drivers::pressure::transducer::hsc

namespace hal_drivers::motor_control::tmc::tmc5130 {

struct FrequencyScalingDataPoint {
  uint64_t ticks = 0;
  int32_t position = 0;
};

struct FrequencyScalingData {
  FrequencyScalingDataPoint first;
  FrequencyScalingDataPoint second;
  // speed × elapsed ticks (at least 0) / 600000000 / |position difference|.
  float calc_scaling(float speed) const;
};

struct TMC5130 {
  uint8_t status = 0;
  uint8_t motor = 0;
  uint8_t homing_attempts = 0;
  float frequency_scaling = 1.0f;
  FrequencyScalingData frequency_scaling_data;
  std::string debug_text() const;
};

}  // namespace hal_drivers::motor_control::tmc::tmc5130

namespace hal_drivers::storage {

enum class Error : uint8_t { OutOfBounds };

// A storage that keeps nothing.
class NopStorage {
 public:
  explicit NopStorage(size_t capacity) : capacity_(capacity) {}
  orv_util::Status<Error> read(size_t offset, std::span<uint8_t>) const {
    if (offset >= capacity_) return orv_util::err(Error::OutOfBounds);
    return orv_util::Ok{};
  }
  orv_util::Status<Error> write(size_t offset, std::span<const uint8_t>) {
    if (offset >= capacity_) return orv_util::err(Error::OutOfBounds);
    return orv_util::Ok{};
  }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
};

}  // namespace hal_drivers::storage

namespace hal_drivers::pressure::controller::alicat {

inline constexpr size_t kCommandCapacity = 32;
inline constexpr size_t kLineCapacity = 256;

// Command texts ended by a carriage return; nothing when over 32 characters.
std::optional<std::string> streaming_interval(char unit_id, uint32_t interval);
std::optional<std::string> setpoint(char unit_id, float value);
std::optional<std::string> setpoint_counts(char unit_id, uint16_t count);

struct Reading {
  std::optional<char> field;
  float second_last = 0.0f;
  float last = 0.0f;
};

class Parser {
 public:
  void push(std::string_view text);
  // A line ends with a carriage return; the last two tokens are numbers.
  std::optional<Reading> parse();
  const std::string& buffer() const { return rx_buffer_; }

 private:
  std::string rx_buffer_;
};

}  // namespace hal_drivers::pressure::controller::alicat
