#pragma once
// Trinamic TMCM-6214 six-axis stepper module driven with TMCL 9-byte frames.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <spdlog/common.h>

#include "hal_drivers/motor_control/tmc.hpp"
#include "orv_util/result.hpp"

namespace hal_drivers::motor_control::tmc::tmcm6214 {

enum class Error : uint8_t {
  Checksum,
  BadCommand,
  EnableError,
  MotorIndex,
  ParsingError,
  RxOverflow,
  WriteError,
  NoResponse,
  TxQueueFull,
  CommandGroupCreation,
};

const char* name(Error e);

// TMCL command numbers and axis parameters used by the drivers.
namespace cmd {
inline constexpr uint8_t ROR = 1, ROL = 2, MST = 3, MVP = 4, SAP = 5, GAP = 6;
}
namespace param {
inline constexpr uint8_t ActualPosition = 1, PositioningSpeed = 4;
}

inline constexpr size_t kFrameSize = 9;
inline constexpr size_t kMaxGroup = 24;

uint8_t checksum(std::span<const uint8_t> first8);

struct Tmcm6214Command {
  int32_t value = 0;
  uint8_t address = 1;
  uint8_t command = 0;
  uint8_t type = 0;
  uint8_t motor = 0;
  uint8_t reserved = 0;
  bool debug = false;

  static Tmcm6214Command make(uint8_t command, uint8_t type, uint8_t motor, int32_t value, bool debug = false) {
    return Tmcm6214Command{value, 1, command, type, motor, 0, debug};
  }
  std::array<uint8_t, kFrameSize> to_bytes() const;
  // Any length but 9 is BadCommand; the checksum is not checked.
  static orv_util::Result<Tmcm6214Command, Error> from_bytes(std::span<const uint8_t> bytes);
  bool operator==(const Tmcm6214Command& o) const {
    return value == o.value && address == o.address && command == o.command && type == o.type && motor == o.motor;
  }
};

struct Tmcm6214Response {
  uint8_t reply_address = 0;
  uint8_t module_address = 0;
  uint8_t status = 0;
  uint8_t command = 0;
  int32_t value = 0;

  // Length other than 9 is BadCommand, a wrong checksum Checksum.
  static orv_util::Result<Tmcm6214Response, Error> from_bytes(std::span<const uint8_t> bytes);
  std::array<uint8_t, kFrameSize> to_bytes() const;
};

// A speed as revolutions per minute or as raw microsteps per second.
using SpeedItem = std::variant<float, int32_t>;

// rpm × 51200 / 60 in double, clamped to i32 and truncated; NaN gives 0.
int32_t rpm_to_microsteps(float rpm);
int32_t speed_to_microsteps(const SpeedItem& speed);

enum class Direction : uint8_t { Stopped = 0, Clockwise = 1, CounterClockwise = 2 };

struct StartItem {
  Direction direction = Direction::Stopped;
  std::optional<int32_t> target;  // microsteps, unsigned by direction
  SpeedItem speed = 0.0f;
  bool finite = false;
  bool reset_position = true;
};

struct ChangeSpeed {
  std::array<std::optional<SpeedItem>, 6> speeds;
};
struct Start {
  std::array<std::optional<StartItem>, 6> items;
};
struct Stop {
  std::array<bool, 6> flags{};
};
struct Poll {};  // not a motion command: builds nothing

using MotorMessage = std::variant<ChangeSpeed, Start, Stop, Poll>;

struct TmcmMotor {
  int32_t last_position = 0;
  uint64_t last_ticks = 0;
  int32_t position = 0;
  int32_t speed = 0;
  int32_t target = 0;
  MotorIndex index = MotorIndex::One;
  uint8_t direction = 0;
  bool finite = false;
  bool starting = false;
};

using CommandGroup = std::deque<Tmcm6214Command>;

// Applies a position reply to motor `m` (stop detection and bookkeeping).
void apply_position(TmcmMotor& m, int32_t value, uint64_t ticks);

// One motor's entry of a status snapshot.
struct MotorStatus {
  int32_t position = 0;
  int32_t speed = 0;
  uint8_t direction = 0;
  bool finite = false;
  bool starting = false;
};

struct StatusResponse {
  std::array<std::optional<MotorStatus>, 6> motors;
  uint64_t poll_interval_ms = 200;
  uint64_t time = 0;
  explicit StatusResponse(uint64_t t) : time(t) {}
};

// Ring buffer of N slots with one slot always free (capacity N - 1).
template <class T, size_t N>
class Ring {
 public:
  bool push(T v) {
    if (size_ == N - 1) return false;
    slots_[(head_ + size_) % N] = std::move(v);
    ++size_;
    return true;
  }
  std::optional<T> pop() {
    if (size_ == 0) return std::nullopt;
    T v = std::move(slots_[head_]);
    head_ = (head_ + 1) % N;
    --size_;
    return v;
  }
  size_t size() const { return size_; }
  bool full() const { return size_ == N - 1; }

 private:
  std::array<T, N> slots_{};
  size_t head_ = 0;
  size_t size_ = 0;
};

// A command for the RS-485 line, marked when it ends its command group.
struct Rs485Command {
  Tmcm6214Command command;
  bool last_of_group = false;
};

class TMCM6214 {
 public:
  TMCM6214();

  std::array<TmcmMotor, 6> motors;
  uint8_t poll_index = 0;
  std::optional<uint64_t> interval;
  spdlog::level::level_enum log_level = spdlog::level::err;

  // Commands for one motor message, in sending order; nothing for a
  // non-motion message; CommandGroupCreation beyond 24 commands.
  orv_util::Result<std::optional<CommandGroup>, Error> handle_message(const MotorMessage& message);
  orv_util::Result<CommandGroup, Error> start(const Start& start);
  orv_util::Result<CommandGroup, Error> change_speed(const ChangeSpeed& change);
  orv_util::Result<CommandGroup, Error> stop(const Stop& stop);

  // Set-up commands of every motor, in order.
  static std::vector<Tmcm6214Command> setup_commands(bool debug = false);

  // --- module-side loop (not driven by the server) ---
  orv_util::Status<Error> init();
  orv_util::Status<Error> push_back_motor_command(std::optional<MotorMessage> message);
  std::optional<Rs485Command> dequeue_rs485(uint64_t now);
  // Queues an answered command with its reply bytes for `events`.
  bool push_reply(const Tmcm6214Command& command, std::array<uint8_t, kFrameSize> reply, uint64_t ticks);
  StatusResponse events(uint64_t now);

  std::string debug_text() const;

 private:
  bool debug_flag() const { return log_level == spdlog::level::debug; }
  orv_util::Status<Error> add(CommandGroup& group, Tmcm6214Command c) const;

  struct Reply {
    Tmcm6214Command command;
    std::array<uint8_t, kFrameSize> bytes{};
    uint64_t ticks = 0;
  };
  Ring<Tmcm6214Command, 256> tx_ring_;
  Ring<std::optional<MotorMessage>, 64> motor_ring_;
  Ring<Reply, 256> rx_ring_;
  CommandGroup group_;
  uint64_t last_poll_ = 0;
  uint8_t next_poll_motor_ = 0;
};

// Reads a fixed 9-byte reply, checking only its checksum.
orv_util::Result<Tmcm6214Response, Error> read_reply(const std::array<uint8_t, kFrameSize>& bytes);

}  // namespace hal_drivers::motor_control::tmc::tmcm6214
