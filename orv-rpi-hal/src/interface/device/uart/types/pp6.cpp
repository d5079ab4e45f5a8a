/*
 * Runs six peristaltic pump channels through one motor controller on a UART. Incoming commands
 * become a motor message in device_command, which messages_to_uart_messages expands into request
 * frames that each expect a reply. Position polls are issued one motor at a time by
 * generate_low_priority_messages; their answers come back through update, which derives speed,
 * position and status for the channel and leaves them in ppx for to_status_data. The same ppx
 * entries hold the calibration that turns flow rates into rpm, set either by a set-config frame or
 * from JSON.
 */
#include "rpi_hal/interface/device/uart/types/pp6.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "frames.hpp"
#include "orv_util/log.hpp"
#include "orv_protocol/command/pump.hpp"
#include "orv_protocol/command/types/pump_peristaltic.hpp"

ORV_LOG_TARGET("rpi_hal::interface::device::uart::types::pp6");

namespace rpi_hal::interface::device::uart::types::pp6 {

namespace {

namespace pump = orv_protocol::command::pump;
namespace orvane = orv_protocol::command::types::pump::peristaltic::orvane;
using hal_drivers::pump::peristaltic::ppx::PpxConfig;

constexpr float kFullSteps = static_cast<float>(hal_drivers::motor_control::tmc::kFullStepsPerRev);

// rpm of a rate in the given unit, or nothing for an unknown unit.
std::optional<float> to_rpm(uint8_t units, float rate, float rev_per_ml) {
  // With rev_per_ml at 2, a rate of 10 in unit 3 gives 20 rpm, as do 10000 in unit 1, 600000 in
  // unit 2 and 600 in unit 4; unit 0 is rpm already.
  switch (units) {
    case 0: return rate;
    case 1: return rate * rev_per_ml / 1000.0f;
    case 2: return rate * rev_per_ml / 60000.0f;
    case 3: return rate * rev_per_ml;
    case 4: return rate * rev_per_ml / 60.0f;
    default: return std::nullopt;
  }
}

// Casting a float outside the integer's range is undefined in C++, so NaN and negatives are turned
// into 0 and values from 2^64 upwards are clamped first. Fractions are cut off, so 3.9 gives 3.
uint64_t to_u64(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

tmcm::Direction to_direction(uint8_t d) {
  if (d == 1) return tmcm::Direction::Clockwise;
  if (d == 2) return tmcm::Direction::CounterClockwise;
  return tmcm::Direction::Stopped;
}

}  // namespace

// The sent bytes stay in the record next to the reply; update needs them to know which motor a
// reply belongs to.
UartTransmitMessage to_uart_message(const tmcm::Tmcm6214Command& command) {
  const auto b = command.to_bytes();
  return UartTransmitMessage::exchange(Bytes(b.begin(), b.end()), tmcm::kFrameSize, kReplyTimeoutMs);
}

std::string Device::debug_text() const {
  return fmt::format("Device {{ ppx: [..6], tmcm6214: {}, ping_pointer: ({}, {}) }}", tmcm6214.debug_text(),
                     static_cast<int>(ping_pointer.first), ping_pointer.second);
}

rpi_hal::error::Result<std::optional<MessageQueue>> Device::messages_to_uart_messages(
    const tmcm::MotorMessage& message) {
  auto group = tmcm6214.handle_message(message);
  if (!group) return orv_util::err(rpi_hal::error::Error(group.error()));
  if (!*group) return std::optional<MessageQueue>{};
  MessageQueue out;
  for (const auto& c : **group) out.push_back(to_uart_message(c));
  return std::optional<MessageQueue>(std::move(out));
}

rpi_hal::error::Result<MessageQueue> Device::handle_command(device::DeviceBase& base,
                                                            const orv_protocol::data::Data& frame,
                                                            ParsedFrame& parsed) {
  if (parsed.kind == kKindSetConfig) {
    auto record = frames::decode<orvane::set_config::Commands>(frame, parsed);
    if (!record) return orv_util::err(rpi_hal::error::Error(record.error()));
    if (record->name) base.set_name(record->name->view());
    // Entries map to channels by position. An empty entry or field leaves that channel's value
    // alone, and entries past the sixth are ignored.
    for (size_t i = 0; i < record->stat.entries.size() && i < 6; ++i) {
      const auto& e = record->stat.entries[i];
      if (!e) continue;
      if (e->tubing_length_mm) ppx[i].config.tubing_length_mm = *e->tubing_length_mm;
      if (e->tubing_id_mm) ppx[i].config.tubing_id_mm = *e->tubing_id_mm;
    }
    for (size_t i = 0; i < record->scaling.entries.size() && i < 6; ++i) {
      const auto& e = record->scaling.entries[i];
      if (!e) continue;
      if (e->rev_per_ml) ppx[i].config.rev_per_ml = *e->rev_per_ml;
      if (e->frequency_scaling) ppx[i].config.frequency_scaling = *e->frequency_scaling;
    }
    parsed.config_changed = true;
    auto reply = to_set_config_data(base);
    if (!reply) return orv_util::err(rpi_hal::error::Error(reply.error()));
    base.enqueue_response_data(*reply);
    return MessageQueue{};
  }
  if (parsed.kind != kKindDevice) return MessageQueue{};
  return device_command(frame, parsed);
}

// Payload and conversion errors are logged and end in an empty queue, so the caller cannot tell
// them from a command with nothing to send.
MessageQueue Device::device_command(const orv_protocol::data::Data& frame, const ParsedFrame& parsed) {
  auto bad_payload = [&](const orv_protocol::error::Error& e) {
    ORV_LOG->error("{}", e.debug_string());
    return MessageQueue{};
  };
  std::optional<tmcm::MotorMessage> message;
  switch (parsed.command) {
    case pump::start::kCommandId: {
      auto list = frames::decode<pump::start::Commands>(frame, parsed);
      if (!list) return bad_payload(list.error());
      tmcm::Start start;
      for (size_t i = 0; i < list->entries.size() && i < 6; ++i) {
        const auto& e = list->entries[i];
        // Units above 4 have to be skipped here because the next line dereferences the result of
        // to_rpm without a test. A skipped channel does not hold back the others.
        if (!e || e->mode > 1 || e->rate_units > 4) continue;
        const float rpm = *to_rpm(e->rate_units, e->rate, ppx[i].config.rev_per_ml);
        const auto direction = to_direction(e->status);
        if (e->mode == 0) {
          start.items[i] = tmcm::StartItem{direction, std::nullopt, rpm, false, true};
          continue;
        }
        if (!e->finite_value || !e->finite_units || *e->finite_units > 6) continue;
        const float n = *e->finite_value;
        const float rev_per_ml = ppx[i].config.rev_per_ml;
        float steps = 0.0f;
        // The cases convert to full steps. At 60 rpm a value of 10 in unit 1 gives 10 revolutions,
        // or 10 * kFullSteps; in unit 4 with rev_per_ml at 2, a value of 5 gives the same. Unit 0
        // is a step count already, and unit 3 uses a fixed factor, so 360 gives about 200.
        switch (*e->finite_units) {
          case 0: steps = n; break;
          case 1: steps = rpm * kFullSteps / 60.0f * n; break;
          case 2: steps = rpm * kFullSteps * n; break;
          case 3: steps = n * 0.5555556f; break;
          case 4: steps = rev_per_ml * kFullSteps * n; break;
          case 5: steps = rev_per_ml * kFullSteps * n / 1000.0f; break;
          default: steps = 0.0f; break;  // revolutions: no conversion defined
        }
        const uint64_t full = to_u64(steps);
        // The target is sent in microsteps as an int32_t. Dividing the limit rounds down, so a
        // full-step count up to kMaxFull can be multiplied by kMicrosteps without overflow; a
        // larger one drops just this channel.
        constexpr uint64_t kMaxFull = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) /
                                      hal_drivers::motor_control::tmc::kMicrosteps;
        if (full > kMaxFull) {
          ORV_LOG->error("start of channel {} dropped: target of {} full steps out of range", i, full);
          continue;
        }
        const auto target = static_cast<int32_t>(full * hal_drivers::motor_control::tmc::kMicrosteps);
        start.items[i] = tmcm::StartItem{direction, target, rpm, true, true};
      }
      message = start;
      break;
    }
    case pump::stop::kCommandId: {
      auto list = frames::decode<pump::stop::Commands>(frame, parsed);
      if (!list) return bad_payload(list.error());
      tmcm::Stop stop;
      for (size_t i = 0; i < list->entries.size() && i < 6; ++i)
        stop.flags[i] = list->entries[i] && list->entries[i]->flag == 1;
      message = stop;
      break;
    }
    case pump::change_speed::kCommandId: {
      auto list = frames::decode<pump::change_speed::Commands>(frame, parsed);
      if (!list) return bad_payload(list.error());
      tmcm::ChangeSpeed change;
      for (size_t i = 0; i < list->entries.size() && i < 6; ++i) {
        const auto& e = list->entries[i];
        if (!e) continue;
        if (auto rpm = to_rpm(e->rate_units, e->rate, ppx[i].config.rev_per_ml)) change.speeds[i] = *rpm;
      }
      message = change;
      break;
    }
    default: return MessageQueue{};
  }
  auto out = messages_to_uart_messages(*message);
  if (!out) {
    ORV_LOG->error("{}", out.error().display());
    return MessageQueue{};
  }
  return out->value_or(MessageQueue{});
}

rpi_hal::error::Result<std::optional<MessageQueue>> Device::boot(uint64_t) {
  MessageQueue out;
  for (const auto& c : tmcm::TMCM6214::setup_commands(tmcm6214.log_level == spdlog::level::debug))
    out.push_back(to_uart_message(c));
  return std::optional<MessageQueue>(std::move(out));
}

// Polls at most one motor per call, and the pause depends on which motor is next: over 200 ms
// before motor One, over 10 ms before the others. With One due and last at 1000, a call at 1200
// returns nothing and one at 1201 polls; the next motor is then due from 1212.
rpi_hal::error::Result<std::optional<std::vector<UartTransmitMessage>>> Device::generate_low_priority_messages(
    uint64_t now_ms) {
  auto& [motor, last] = ping_pointer;
  const uint64_t wait = motor == MotorIndex::One ? 200 : 10;
  if (now_ms <= last + wait) return std::optional<std::vector<UartTransmitMessage>>{};
  const auto poll = tmcm::Tmcm6214Command::make(tmcm::cmd::GAP, tmcm::param::ActualPosition,
                                                static_cast<uint8_t>(motor), 0);
  // The pointer moves on when the poll is handed out, not when it is answered, so a silent motor
  // does not stall the round.
  motor = hal_drivers::motor_control::tmc::next(motor);
  last = now_ms;
  return std::optional<std::vector<UartTransmitMessage>>({to_uart_message(poll)});
}

rpi_hal::error::Status Device::update(MessageQueue& rx_queue) {
  while (!rx_queue.empty()) {
    // The record leaves the queue before it is parsed, so a malformed one is not met again on the
    // next call; an error return leaves later records queued.
    auto record = std::move(rx_queue.front());
    rx_queue.pop_front();
    if (!record.received || !*record.received) continue;
    auto reply = tmcm::Tmcm6214Response::from_bytes(**record.received);
    if (!reply) return orv_util::err(rpi_hal::error::Error(reply.error()));
    tmcm::Tmcm6214Command command;  // an unsolicited record answers nothing
    const auto sent = bytes_of(record.transmitted);
    if (!sent.empty()) {
      auto c = tmcm::Tmcm6214Command::from_bytes(sent);
      if (!c) return orv_util::err(rpi_hal::error::Error(c.error()));
      command = *c;
    }
    // Only answers to position polls update the state. The motor bound also keeps the index into
    // motors and ppx within the six channels.
    if (command.command != tmcm::cmd::GAP || command.type != tmcm::param::ActualPosition || command.motor > 5) continue;
    auto& m = tmcm6214.motors[command.motor];
    tmcm::apply_position(m, reply->value, record.received_ticks.value_or(0));
    auto& state = ppx[command.motor].state;
    // A speed of 51200 becomes 51200 * 0.00390625 = 200, then 200 / 200 * 60 = 60 rpm.
    state.rpm = static_cast<float>(static_cast<double>(m.speed) * 0.00390625 / 200.0 * 60.0);
    state.position = reply->value / hal_drivers::motor_control::tmc::kMicrosteps;
    state.status = m.direction;
    // Zero speed alone does not count as arrival: the position must also equal the target, and
    // then Stopped replaces the direction written just above.
    if (m.speed == 0 && state.position == state.target_position) {
      state.in_position = true;
      state.status = static_cast<uint8_t>(tmcm::Direction::Stopped);
    }
  }
  return orv_util::Ok{};
}

rpi_hal::error::Result<std::optional<MessageQueue>> Device::handle_estop() {
  tmcm::Stop all;
  all.flags.fill(true);
  return messages_to_uart_messages(all);
}

// Compares the command number echoed in the reply with the one sent. Frames too short to hold it
// are accepted, as there is nothing to compare.
bool Device::reply_matches(const UartTransmitMessage& pending, std::span<const uint8_t> reply) const {
  const auto sent = bytes_of(pending.transmitted);
  if (sent.size() < 2 || reply.size() < 4) return true;
  return reply[3] == sent[1];
}

orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> Device::to_status_data(uint8_t device_id,
                                                                                              uint64_t) const {
  orvane::status::Commands status;
  for (const auto& p : ppx) status.entries.push_back({p.state.rpm, p.state.position, p.state.status});
  return frames::reply(status, device_id, frames::kStatus);
}

orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> Device::to_set_config_data(
    const device::DeviceBase& base) const {
  orvane::set_config::Commands record;
  record.name = orv_protocol::Text<32>::from(base.name);
  for (const auto& p : ppx) {
    record.stat.entries.push_back(
        pump::peristaltic::stat::Command{p.config.tubing_length_mm, p.config.tubing_id_mm, std::nullopt});
    // The step count is reported from a constant; handle_command takes only rev_per_ml and
    // frequency_scaling from an incoming scaling entry.
    record.scaling.entries.push_back(
        orvane::scaling::Command{p.config.rev_per_ml, kFullSteps, p.config.frequency_scaling});
  }
  return frames::reply(record, base.device_id, frames::kSetConfig);
}

rpi_hal::error::Status Device::update_from_config_json(const std::optional<nlohmann::json>& value) {
  if (!value || value->is_null()) return orv_util::Ok{};
  auto bad = [](const std::string& why) {
    return orv_util::err(
        rpi_hal::error::Error(rpi_hal::error::UartDeviceError(types::error::InvalidConfig{"bad PP6 config: " + why})));
  };
  if (!value->is_array()) return bad("invalid type: expected a sequence");
  // Items are collected here and applied after the last one has passed, so a bad item leaves every
  // channel as it was.
  std::vector<PpxConfig> configs;
  for (const auto& item : *value) {
    if (!item.is_object()) return bad("invalid type: expected struct PpxConfig");
    PpxConfig c;
    for (const char* key : {"rev_per_ml", "frequency_scaling", "tubing_length_mm", "tubing_id_mm"}) {
      if (!item.contains(key)) return bad(fmt::format("missing field `{}`", key));
      if (!item[key].is_number()) return bad(fmt::format("invalid type for `{}`: expected f32", key));
    }
    if (!item.contains("tubing_material")) return bad("missing field `tubing_material`");
    if (!item["tubing_material"].is_string()) return bad("invalid type for `tubing_material`: expected a string");
    c.rev_per_ml = item["rev_per_ml"].get<float>();
    c.frequency_scaling = item["frequency_scaling"].get<float>();
    c.tubing_length_mm = item["tubing_length_mm"].get<float>();
    c.tubing_id_mm = item["tubing_id_mm"].get<float>();
    c.tubing_material = item["tubing_material"].get<std::string>();
    if (c.tubing_material.size() > hal_drivers::pump::peristaltic::ppx::kTubingMaterialCapacity)
      return bad("tubing_material longer than 24 bytes");
    configs.push_back(std::move(c));
  }
  // A shorter array leaves the remaining channels unchanged; items past the sixth are validated
  // but not used.
  for (size_t i = 0; i < configs.size() && i < 6; ++i) ppx[i].config = std::move(configs[i]);
  return orv_util::Ok{};
}

// Writes the same five keys that update_from_config_json requires, so a key added or renamed has
// to change in both.
std::optional<nlohmann::json> Device::to_config_json() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : ppx)
    out.push_back({{"rev_per_ml", p.config.rev_per_ml},
                   {"frequency_scaling", p.config.frequency_scaling},
                   {"tubing_length_mm", p.config.tubing_length_mm},
                   {"tubing_id_mm", p.config.tubing_id_mm},
                   {"tubing_material", p.config.tubing_material}});
  return out;
}

}  // namespace rpi_hal::interface::device::uart::types::pp6
