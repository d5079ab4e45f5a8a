/*
 * Reads two instruments that send text over a UART, a balance and a three-channel pressure
 * transducer. Both follow one path: update drains the received records through drain_text into the
 * device's parser, a parsed reading is stored with its receive time, and to_status_data reports it
 * only while it still counts as fresh. In the other direction, both devices take a set-config for
 * their name, and the balance also accepts tare and zero.
 */
#include <string_view>

#include <fmt/format.h>

#include "frames.hpp"
#include "hal_drivers/text.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "rpi_hal/interface/device/uart/types/ohaus.hpp"
#include "rpi_hal/interface/device/uart/types/scipres.hpp"

namespace rpi_hal::interface::device::uart::types {

namespace {

// Feeds every received record to `feed`; non-UTF-8 bytes end the update
// with `bad_text` (that record consumed, later ones left queued).
template <class Feed>
rpi_hal::error::Status drain_text(MessageQueue& rx_queue, rpi_hal::error::Error bad_text, Feed&& feed) {
  while (!rx_queue.empty()) {
    auto record = std::move(rx_queue.front());
    rx_queue.pop_front();
    if (!record.received || !*record.received) continue;
    const auto& bytes = **record.received;
    // The view points into this record, so feed must finish with the text before it returns.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Tested before feeding, so the parser's buffer is not given the invalid bytes.
    if (!hal_drivers::text::is_utf8(text)) return orv_util::err(bad_text);
    feed(text, record.received_ticks);
  }
  return orv_util::Ok{};
}

std::string opt_float(const std::optional<float>& f) { return f ? fmt::format("Some({})", *f) : "None"; }

}  // namespace

namespace ohaus {

namespace balance = orv_protocol::command::balance;
namespace hw = hal_drivers::balance::ohaus;

std::string Device::debug_text() const {
  std::string r = "None";
  if (reading.reading)
    r = fmt::format("Some(Response {{ weight: {}, units: {}, content: \"{}\" }})", reading.reading->weight,
                    hw::name(reading.reading->units), reading.reading->content);
  return fmt::format("Device {{ reading: FreshReading {{ reading: {}, last_reading: {} }}, parser: \"{}\" }}", r,
                     reading.last_reading ? fmt::format("Some({})", *reading.last_reading) : "None", parser.buffer());
}

rpi_hal::error::Result<MessageQueue> Device::handle_command(device::DeviceBase& base,
                                                            const orv_protocol::data::Data& frame,
                                                            ParsedFrame& parsed) {
  MessageQueue out;
  if (parsed.kind == kKindSetConfig) {
    ORV_TRY(handle_name_set_config(base, frame, parsed));
    return out;
  }
  if (parsed.kind != kKindDevice) return out;
  // Both commands share one record type, so the id decides below which byte sequence is sent.
  const bool tare = parsed.command == balance::tare::kTareCommandId;
  const bool zero = parsed.command == balance::tare::kZeroCommandId;
  if (!tare && !zero) return out;
  auto list = frames::decode<balance::tare::Commands>(frame, parsed);
  // A payload that fails to decode is treated like one with no request: nothing is sent and no
  // error is returned. The flag has to be exactly 1.
  if (!list || list->entries.empty() || !list->entries[0] || list->entries[0]->flag != 1) return out;
  const auto& bytes = tare ? hw::kTare : hw::kZero;
  out.push_back(UartTransmitMessage::send(Bytes(std::begin(bytes), std::end(bytes))));
  return out;
}

rpi_hal::error::Status Device::update(MessageQueue& rx_queue) {
  return drain_text(rx_queue, rpi_hal::error::Error(hw::Error::ParsingError),
                    [this](std::string_view text, const std::optional<uint64_t>& ticks) {
                      // The parser keeps its own buffer between calls, so r can be empty when a
                      // record has not completed a reading.
                      auto r = parser.push_data_and_parse(text);
                      // A reading with no receive time is dropped, since its age could not be
                      // judged later by fresh.
                      if (r && ticks) reading.update(std::move(*r), *ticks);
                    });
}

orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> Device::to_status_data(uint8_t device_id,
                                                                                              uint64_t now_ms) const {
  balance::status::Commands status;
  // Without a fresh reading an entry is still sent, with no weight and unit code 0, so an old
  // weight is not passed off as current.
  if (const auto* r = reading.fresh(now_ms))
    status.entries.push_back({r->weight, hw::status_code(r->units)});
  else
    status.entries.push_back({std::nullopt, uint8_t{0}});
  return frames::reply(status, device_id, frames::kStatus);
}

}  // namespace ohaus

namespace scipres {

namespace pressure = orv_protocol::command::pressure::transducer;
namespace hw = hal_drivers::pressure::transducer::scilog;

std::string Device::debug_text() const {
  std::string r = "None";
  if (reading.reading)
    r = fmt::format("Some(Response {{ pressures: [{}, {}, {}], time: \"{}\" }})",
                    opt_float(reading.reading->pressures[0]), opt_float(reading.reading->pressures[1]),
                    opt_float(reading.reading->pressures[2]), reading.reading->time);
  return fmt::format("Device {{ reading: FreshReading {{ reading: {}, last_reading: {} }}, parser: \"{}\" }}", r,
                     reading.last_reading ? fmt::format("Some({})", *reading.last_reading) : "None", parser.buffer());
}

rpi_hal::error::Result<MessageQueue> Device::handle_command(device::DeviceBase& base,
                                                            const orv_protocol::data::Data& frame,
                                                            ParsedFrame& parsed) {
  // The name is the one thing that can be set here; other frames are accepted and give an empty
  // queue.
  if (parsed.kind == kKindSetConfig) ORV_TRY(handle_name_set_config(base, frame, parsed));
  return MessageQueue{};
}

rpi_hal::error::Status Device::update(MessageQueue& rx_queue) {
  return drain_text(rx_queue, rpi_hal::error::Error(hw::Error::ParsingError),
                    [this](std::string_view text, const std::optional<uint64_t>& ticks) {
                      auto r = parser.push_data_and_parse(text);
                      if (r && ticks) reading.update(std::move(*r), *ticks);
                    });
}

orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> Device::to_status_data(uint8_t device_id,
                                                                                              uint64_t now_ms) const {
  pressure::status::Commands status;
  // Taken once before the loop, so the three pressures belong to the same reading.
  const auto* r = reading.fresh(now_ms);
  // Three entries are sent in every case. A stale reading empties them all, while a channel
  // without a value empties just its own; the unit is sent either way.
  for (size_t i = 0; i < 3; ++i) status.entries.push_back({r ? r->pressures[i] : std::nullopt, kUnitPsi});
  return frames::reply(status, device_id, frames::kStatus);
}

}  // namespace scipres

}  // namespace rpi_hal::interface::device::uart::types
