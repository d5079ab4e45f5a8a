#pragma once
// Analog pump channel: converters and run state of "mio0".."mio2".

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "hal_drivers/adc/mcp3201.hpp"
#include "hal_drivers/dac/mcp492x.hpp"
#include "hal_drivers/pump/peristaltic/masterflex.hpp"
#include "hal_drivers/types.hpp"
#include "rpi_hal/error.hpp"
#include "rpi_hal/periphs/index.hpp"

namespace rpi_hal::periphs::mio {

using hal_drivers::u128;

struct StartParams {
  uint8_t mode = 0;  // 0 continuous, 1 finite
  uint8_t direction = 0;
  uint16_t speed = 0;  // DAC count
  std::optional<u128> accumulator_target;
  bool reset_accumulator = false;
  std::optional<uint16_t> rx_adc_offset;
  bool operator==(const StartParams&) const = default;
};

struct StopCommand {
  bool operator==(const StopCommand&) const = default;
};
struct ChangeSpeedCommand {
  uint16_t speed = 0;
  bool operator==(const ChangeSpeedCommand&) const = default;
};

// None | Start | Stop | ChangeSpeed
using MioCommand = std::variant<std::monostate, StartParams, StopCommand, ChangeSpeedCommand>;
std::string debug(const MioCommand& c);

// Result of one event step; run state 3: the pending run fell due, no reading.
struct EventResult {
  u128 accumulator = 0;
  uint16_t adc = 0;
  uint8_t run_state = 0;
};

inline constexpr uint8_t kRunStateNoReading = 3;
inline constexpr uint64_t kRunPendingDelayMs = 80;

class Periph {
 public:
  explicit Periph(MioIndex index) : marker_(index) {}

  hal_drivers::adc::mcp3201::MCP3201 mcp3201;
  hal_drivers::dac::mcp492x::MCP492X mcp492x;
  hal_drivers::pump::peristaltic::masterflex::Status status;
  std::optional<MioCommand> queued_command;

  MioIndex index() const { return marker_; }

  error::Status start(const StartParams& params, uint64_t now_ms);
  void stop() { status.set_run_pending.reset(); }
  error::Status change_speed() { return orv_util::Ok{}; }
  error::Status handle_message(const MioCommand& command, uint64_t now_ms);
  error::Result<EventResult> events(uint64_t now_ms);
  void set_averaging(uint16_t samples);
  error::Status set_mcp492x_adc() { return orv_util::Ok{}; }

 private:
  MioIndex marker_;
};

struct MioPeriphs {
  std::array<Periph, 3> channels{Periph(MioIndex::Zero), Periph(MioIndex::One), Periph(MioIndex::Two)};
  Periph& at(MioIndex i) { return channels[static_cast<size_t>(i)]; }
  // How long the converters settle after power-up before `settled`.
  static constexpr std::chrono::milliseconds settle_time{100};
  // Sleeps `settle_time`, then `settled`.
  void init();
  // 10 samples spaced 1 µs on every channel.
  void settled();
  error::Status configure_mcp23017() { return orv_util::Ok{}; }
};

}  // namespace rpi_hal::periphs::mio
