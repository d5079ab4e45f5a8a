/*
 * Drives a six-motor module through nine-byte command and reply frames. Motor messages wait in
 * motor_ring_ until dequeue_rs485 has handle_message turn one into a command group, which it then
 * hands out one frame per call; position polls and the setup frames queued by init go out between
 * groups. Replies enter through push_reply, and events decodes them. The motors array links both
 * directions: start and change_speed record the commanded motion there, and apply_position updates
 * it from reported positions.
 */
#include "hal_drivers/motor_control/tmc/tmcm6214.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace hal_drivers::motor_control::tmc::tmcm6214 {

const char* name(Error e) {
  switch (e) {
    case Error::Checksum: return "Checksum";
    case Error::BadCommand: return "BadCommand";
    case Error::EnableError: return "EnableError";
    case Error::MotorIndex: return "MotorIndex";
    case Error::ParsingError: return "ParsingError";
    case Error::RxOverflow: return "RxOverflow";
    case Error::WriteError: return "WriteError";
    case Error::NoResponse: return "NoResponse";
    case Error::TxQueueFull: return "TxQueueFull";
    case Error::CommandGroupCreation: return "CommandGroupCreation";
  }
  return "";
}

// Adds at most the first eight bytes modulo 256, so a whole nine-byte frame can be passed without
// its checksum byte being counted. 0xFF and 0x02 add up to 0x101 and give 0x01.
uint8_t checksum(std::span<const uint8_t> first8) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 8 && i < first8.size(); ++i) sum += first8[i];
  return static_cast<uint8_t>(sum & 0xFF);
}

namespace {
void put_be(uint8_t* out, int32_t value) {
  // Going through the unsigned type keeps the two's complement bits, so -1 is sent as four 0xFF
  // bytes and get_be restores it.
  const auto v = static_cast<uint32_t>(value);
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}
int32_t get_be(const uint8_t* in) {
  return static_cast<int32_t>((uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
                              uint32_t{in[3]});
}
}  // namespace

std::array<uint8_t, kFrameSize> Tmcm6214Command::to_bytes() const {
  std::array<uint8_t, kFrameSize> b{address, command, type, motor, 0, 0, 0, 0, 0};
  put_be(&b[4], value);
  b[8] = checksum(b);
  return b;
}

orv_util::Result<Tmcm6214Command, Error> Tmcm6214Command::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kFrameSize) return orv_util::err(Error::BadCommand);
  Tmcm6214Command c;
  c.address = bytes[0];
  c.command = bytes[1];
  c.type = bytes[2];
  c.motor = bytes[3];
  c.value = get_be(&bytes[4]);
  return c;
}

orv_util::Result<Tmcm6214Response, Error> Tmcm6214Response::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kFrameSize) return orv_util::err(Error::BadCommand);
  if (checksum(bytes) != bytes[8]) return orv_util::err(Error::Checksum);
  // The first four bytes are reply address, module address, status and command, in the order
  // to_bytes writes them.
  return Tmcm6214Response{bytes[0], bytes[1], bytes[2], bytes[3], get_be(&bytes[4])};
}

std::array<uint8_t, kFrameSize> Tmcm6214Response::to_bytes() const {
  std::array<uint8_t, kFrameSize> b{reply_address, module_address, status, command, 0, 0, 0, 0, 0};
  put_be(&b[4], value);
  b[8] = checksum(b);
  return b;
}

orv_util::Result<Tmcm6214Response, Error> read_reply(const std::array<uint8_t, kFrameSize>& b) {
  if (checksum(b) != b[8]) return orv_util::err(Error::Checksum);
  return Tmcm6214Response{b[0], b[1], b[2], b[3], get_be(&b[4])};
}

int32_t rpm_to_microsteps(float rpm) {
  // Revolutions per minute become microsteps per second, so 60 rpm gives kMicrostepsPerRev.
  const double v = static_cast<double>(rpm) * kMicrostepsPerRev / 60.0;
  // NaN and out-of-range values must be caught before the cast, because converting them to int32_t
  // is undefined behaviour.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int32_t speed_to_microsteps(const SpeedItem& speed) {
  // A float is a speed in rpm and gets converted; an int32_t is taken as microsteps and passes
  // unchanged.
  if (const auto* rpm = std::get_if<float>(&speed)) return rpm_to_microsteps(*rpm);
  return std::get<int32_t>(speed);
}

void apply_position(TmcmMotor& m, int32_t v, uint64_t ticks) {
  // A repeated position, or reaching the target of a finite move, marks the motor as stopped. The
  // first report after a start is exempt, since the motor may not have moved yet: with
  // last_position 0, a first report of 0 only clears starting, and a second 0 stops it.
  if (!m.starting && (v == m.last_position || (m.finite && v == m.target))) {
    m.direction = static_cast<uint8_t>(Direction::Stopped);
    m.speed = 0;
  }
  m.position = v;
  m.last_position = v;
  m.last_ticks = ticks;
  m.starting = false;
}

TMCM6214::TMCM6214() {
  for (uint8_t i = 0; i < 6; ++i) motors[i].index = static_cast<MotorIndex>(i);
}

orv_util::Status<Error> TMCM6214::add(CommandGroup& group, Tmcm6214Command c) const {
  if (group.size() >= kMaxGroup) return orv_util::err(Error::CommandGroupCreation);
  // The debug flag is read when the command is added, replacing whatever the command carried.
  c.debug = debug_flag();
  group.push_back(c);
  return orv_util::Ok{};
}

orv_util::Result<std::optional<CommandGroup>, Error> TMCM6214::handle_message(const MotorMessage& message) {
  using R = orv_util::Result<std::optional<CommandGroup>, Error>;
  if (const auto* s = std::get_if<Start>(&message)) {
    auto r = start(*s);
    if (!r) return orv_util::err(r.error());
    return R(std::optional<CommandGroup>(std::move(*r)));
  }
  if (const auto* c = std::get_if<ChangeSpeed>(&message)) {
    auto r = change_speed(*c);
    if (!r) return orv_util::err(r.error());
    return R(std::optional<CommandGroup>(std::move(*r)));
  }
  if (const auto* s = std::get_if<Stop>(&message)) {
    auto r = stop(*s);
    if (!r) return orv_util::err(r.error());
    return R(std::optional<CommandGroup>(std::move(*r)));
  }
  // Any other message kind gives an empty optional rather than an error, and dequeue_rs485 goes on
  // to the next message.
  return R(std::optional<CommandGroup>{});
}

orv_util::Result<CommandGroup, Error> TMCM6214::start(const Start& start) {
  CommandGroup group;
  // Two passes put all position resets and positioning speeds ahead of the first motion command,
  // so no finite move starts before its speed is set. Each motor adds at most three commands, 18
  // for all six.
  for (uint8_t i = 0; i < 6; ++i) {
    const auto& item = start.items[i];
    if (!item) continue;
    const int32_t speed = speed_to_microsteps(item->speed);
    if (item->reset_position) ORV_TRY(add(group, Tmcm6214Command::make(cmd::SAP, param::ActualPosition, i, 0)));
    if (item->finite) ORV_TRY(add(group, Tmcm6214Command::make(cmd::SAP, param::PositioningSpeed, i, speed)));
  }
  for (uint8_t i = 0; i < 6; ++i) {
    const auto& item = start.items[i];
    if (!item) continue;
    auto& m = motors[i];
    const int32_t speed = speed_to_microsteps(item->speed);
    m.speed = speed;
    m.direction = static_cast<uint8_t>(item->direction);
    m.starting = true;
    if (item->finite) {
      const int32_t target = item->target.value_or(0);
      m.finite = true;
      // The direction of a finite move lies in the sign of the target: 1000 counterclockwise
      // becomes -1000. A missing target counts as 0.
      m.target = item->direction == Direction::CounterClockwise ? -target : target;
      ORV_TRY(add(group, Tmcm6214Command::make(cmd::MVP, 0, i, m.target)));
    } else {
      m.finite = false;
      // With a direction other than these two, speed and direction are recorded but no motion
      // command is added.
      if (item->direction == Direction::Clockwise)
        ORV_TRY(add(group, Tmcm6214Command::make(cmd::ROR, 0, i, speed)));
      else if (item->direction == Direction::CounterClockwise)
        ORV_TRY(add(group, Tmcm6214Command::make(cmd::ROL, 0, i, speed)));
    }
  }
  return group;
}

orv_util::Result<CommandGroup, Error> TMCM6214::change_speed(const ChangeSpeed& change) {
  CommandGroup group;
  for (uint8_t i = 0; i < 6; ++i) {
    if (!change.speeds[i]) continue;
    auto& m = motors[i];
    m.speed = speed_to_microsteps(*change.speeds[i]);
    // A finite move takes its new speed from an axis parameter, while a continuous rotation is
    // commanded again in its current direction. A motor that is neither finite nor turning only
    // has the speed stored.
    if (m.finite) {
      ORV_TRY(add(group, Tmcm6214Command::make(cmd::SAP, param::PositioningSpeed, i, m.speed)));
    } else if (m.direction == static_cast<uint8_t>(Direction::Clockwise)) {
      ORV_TRY(add(group, Tmcm6214Command::make(cmd::ROR, 0, i, m.speed)));
    } else if (m.direction == static_cast<uint8_t>(Direction::CounterClockwise)) {
      ORV_TRY(add(group, Tmcm6214Command::make(cmd::ROL, 0, i, m.speed)));
    }
  }
  return group;
}

orv_util::Result<CommandGroup, Error> TMCM6214::stop(const Stop& stop) {
  CommandGroup group;
  // The motors array is not touched here; a motor becomes Stopped once apply_position sees its
  // position repeat.
  for (uint8_t i = 0; i < 6; ++i)
    if (stop.flags[i]) ORV_TRY(add(group, Tmcm6214Command::make(cmd::MST, 0, i, 0)));
  return group;
}

std::vector<Tmcm6214Command> TMCM6214::setup_commands(bool debug) {
  // Five parameter type and value pairs, sent to each of six motors, make 30 commands. init needs
  // room for all of them in tx_ring_; those pushed before a failure stay queued.
  static constexpr std::array<std::pair<uint8_t, int32_t>, 5> kSetup{
      {{5, 500000}, {17, 500000}, {15, 100}, {16, 0}, {6, 60}}};
  std::vector<Tmcm6214Command> out;
  for (uint8_t m = 0; m < 6; ++m)
    for (const auto& [type, value] : kSetup) out.push_back(Tmcm6214Command::make(cmd::SAP, type, m, value, debug));
  return out;
}

orv_util::Status<Error> TMCM6214::init() {
  for (const auto& c : setup_commands(debug_flag()))
    if (!tx_ring_.push(c)) return orv_util::err(Error::TxQueueFull);
  return orv_util::Ok{};
}

orv_util::Status<Error> TMCM6214::push_back_motor_command(std::optional<MotorMessage> message) {
  if (motor_ring_.full()) {
    // A full queue is an error only for a real message; an empty entry is dropped and reported as
    // success.
    if (message) return orv_util::err(Error::TxQueueFull);
    return orv_util::Ok{};
  }
  motor_ring_.push(std::move(message));
  return orv_util::Ok{};
}

std::optional<Rs485Command> TMCM6214::dequeue_rs485(uint64_t now) {
  // Polls and new messages are considered only between groups, so the frames of one group are
  // never separated.
  if (group_.empty()) {
    // The long wait comes before motor 0 and the short one before each of motors 1 to 5, so a full
    // round takes at least 120000000 + 5 × 6000000 = 150000000 ticks.
    const uint64_t wait = next_poll_motor_ == 0 ? 120000000 : 6000000;
    if (now > last_poll_ + wait) {
      const uint8_t motor = next_poll_motor_;
      next_poll_motor_ = static_cast<uint8_t>((next_poll_motor_ + 1) % 6);
      last_poll_ = now;
      return Rs485Command{Tmcm6214Command::make(cmd::GAP, param::ActualPosition, motor, 0, debug_flag()), false};
    }
    // Load the next queued motor message as the command group.
    while (group_.empty() && motor_ring_.size() > 0) {
      auto message = motor_ring_.pop();
      if (!*message) continue;
      auto built = handle_message(**message);
      // A message that fails to build or yields no commands is dropped, and the loop tries the
      // next one.
      if (built && *built) group_ = std::move(**built);
    }
  }
  if (!group_.empty()) {
    // The second field is true only on the last frame of a group; polls and setup frames carry
    // false.
    Rs485Command out{group_.front(), group_.size() == 1};
    group_.pop_front();
    return out;
  }
  // Setup frames go out only when no poll is due and no group is waiting, so steady motor traffic
  // delays them.
  if (auto c = tx_ring_.pop()) return Rs485Command{*c, false};
  return std::nullopt;
}

bool TMCM6214::push_reply(const Tmcm6214Command& command, std::array<uint8_t, kFrameSize> reply, uint64_t ticks) {
  // A reply frame does not name its motor, so the command it answers is stored with it for events
  // to read.
  return rx_ring_.push(Reply{command, reply, ticks});
}

StatusResponse TMCM6214::events(uint64_t now) {
  StatusResponse out(now);
  out.poll_interval_ms = interval ? *interval : 200;
  while (auto reply = rx_ring_.pop()) {
    auto response = Tmcm6214Response::from_bytes(reply->bytes);
    if (!response) continue;
    const auto& c = reply->command;
    // Only position replies update a motor, and the index check keeps the access to motors in
    // range.
    if (c.command != cmd::GAP || c.type != param::ActualPosition || c.motor > 5) continue;
    auto& m = motors[c.motor];
    apply_position(m, response->value, reply->ticks);
    // With several replies for one motor, each passes through apply_position in order and the last
    // one is reported.
    out.motors[c.motor] = MotorStatus{m.position, m.speed, m.direction, m.finite, m.starting};
  }
  return out;
}

std::string TMCM6214::debug_text() const {
  std::string ms;
  for (const auto& m : motors) {
    if (!ms.empty()) ms += ", ";
    ms += fmt::format(
        "TmcmMotor {{ last_position: {}, last_ticks: {}, position: {}, speed: {}, target: {}, "
        "index: {}, direction: {}, finite: {}, starting: {} }}",
        m.last_position, m.last_ticks, m.position, m.speed, m.target, static_cast<int>(m.index), m.direction, m.finite,
        m.starting);
  }
  return fmt::format("TMCM6214 {{ motors: [{}], poll_index: {}, interval: {}, log_level: {} }}", ms, poll_index,
                     interval ? fmt::format("Some({})", *interval) : "None", spdlog::level::to_string_view(log_level));
}

}  // namespace hal_drivers::motor_control::tmc::tmcm6214
