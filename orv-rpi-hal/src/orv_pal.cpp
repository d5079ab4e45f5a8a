/*
 * Drives the mio channels and UART devices from repeated calls to events. boot, handle_command and
 * estop put batches of serial messages in a port's queues; events later sends them one exchange at
 * a time and passes the replies to the driver. Response frames wait in each device until
 * generate_status_messages collects them. These steps share each port's rx buffer, queues, pending
 * message and tx_status, and no lock is taken here, so calls must not overlap.
 */
#include "rpi_hal/orv_pal.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orv_util/log.hpp"

ORV_LOG_TARGET("rpi_hal::orv_pal");

namespace rpi_hal {

namespace {
using interface::device::MessageQueue;
using interface::device::UartTransmitMessage;
using periphs::uart::UartTxStatus;
namespace cfg = interface::config;

std::span<const uint8_t> buffered(const periphs::uart::Periph& u) {
  return std::span<const uint8_t>(u.rx_buffer.data(), u.rx_len);
}

// n is clamped to what is buffered, so rx_len cannot wrap below zero. The ranges may overlap,
// hence memmove: with 12 bytes held and n = 9, the last 3 move to the front.
void drop_front(periphs::uart::Periph& u, size_t n) {
  n = std::min(n, u.rx_len);
  std::memmove(u.rx_buffer.data(), u.rx_buffer.data() + n, u.rx_len - n);
  u.rx_len -= n;
}
}  // namespace

// Wall-clock time, not monotonic: setting the system clock moves it, and with it any timeout
// measured by it.
uint64_t OrvPal::system_now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Blocks for the settle time inside mio.init, which then sets the default averaging.
// create_unsettled skips both.
error::Result<OrvPal> OrvPal::create(Clock clock) {
  auto layer = ORV_TRY(create_unsettled(std::move(clock)));
  layer.peripherals.mio.init();
  return layer;
}

error::Result<OrvPal> OrvPal::create_unsettled(Clock clock) {
  auto p = ORV_TRY(pal::Pal::new_with_options());
  return OrvPal(std::move(p), std::move(clock));
}

// Registers a device under its id, replacing an earlier one of the same kind with that id. The
// set-config reply is queued before the device is stored, so the first status round sends it ahead
// of the status frame.
error::Status OrvPal::create_device(interface::messages::CreateDeviceMessage message) {
  if (auto* mio = std::get_if<cfg::MioConfig>(&message.config)) {
    const auto& samples = mio->settings.rx_averaging_samples;
    if (samples && *samples == 0) return orv_util::err(error::Error::custom("rx_averaging_samples must be at least 1"));
    const auto periph = ORV_TRY(periphs::PeriphIndex::parse(periphs::mio::to_string(mio->periph)));
    const auto index = periph.to_mio();
    if (!index) return orv_util::err(index.error());
    auto device = interface::device::mio::MioDevice::new_from_config(message.device_id, message.name, *index,
                                                                     mio->config);
    auto reply = device.to_set_config_data();
    if (!reply) return orv_util::err(error::Error(reply.error()));
    device.base.enqueue_response_data(*reply);
    if (samples) peripherals.mio.at(*index).set_averaging(*samples);
    devices.mio_devices.insert_or_assign(message.device_id, std::move(device));
    return orv_util::Ok{};
  }
  auto& uart = std::get<cfg::UartConfig>(message.config);
  auto driver = ORV_TRY(interface::device::uart::make_device(uart.type));
  const auto periph = ORV_TRY(periphs::PeriphIndex::parse(periphs::uart::to_string(uart.periph)));
  const auto index = ORV_TRY(periph.to_uart());
  interface::device::uart::UartDeviceObj device(message.device_id, message.name, true, static_cast<uint8_t>(index),
                                                std::move(driver));
  // The driver takes its config before the reply is built, so the reply describes the configured
  // device.
  ORV_TRY(device.device->update_from_config_json(uart.config));
  auto reply = device.to_set_config_response();
  if (!reply) return orv_util::err(error::Error(reply.error()));
  device.base.enqueue_response_data(*reply);
  devices.uart_devices.insert_or_assign(message.device_id, std::move(device));
  // Without settings the port is left as it is. With them modify_uart replaces the port object,
  // and the mode check then refuses RS485 on uart4 and uart5.
  if (uart.settings) {
    ORV_TRY(pal.modify_uart(index, *uart.settings));
    if (uart.settings->mode) ORV_TRY(periphs::uart::UartPeriphs::modify_mcp23017(index, *uart.settings));
  }
  return orv_util::Ok{};
}

error::Status OrvPal::create_devices(std::vector<interface::messages::CreateDeviceMessage> messages) {
  for (auto& m : messages) ORV_TRY(create_device(std::move(m)));
  return orv_util::Ok{};
}

// The batch stays whole as one hi_pri entry, so its messages are sent in succession with no poll
// between them. Trimming lo_pri discards the oldest polls beyond lo_capacity.
void OrvPal::queue_batch(periphs::uart::Periph& uart, MessageQueue batch, size_t lo_capacity) {
  uart.hi_pri.emplace_back(std::move(batch));
  uart.cut_lo_pri(lo_capacity);
}

error::Status OrvPal::boot() {
  const uint64_t now = now_ms();
  for (auto& [id, device] : devices.uart_devices) {
    const auto index = ORV_TRY(device.to_uart_peripheral());
    auto& uart = peripherals.uart.at(index);
    ORV_LOG->trace("booting {}: {}, {}", periphs::uart::to_string(index), name(uart.tx_status), now);
    auto batch = ORV_TRY(device.boot(now));
    if (!batch) continue;
    ORV_LOG->debug("booting messages: {}", interface::device::debug(*batch));
    queue_batch(uart, std::move(*batch), device.device->lo_pri_queue_capacity());
  }
  return orv_util::Ok{};
}

// Appends what the port holds to the rx buffer, as far as there is room, then removes bytes that
// belong to an exchange estop gave up.
void OrvPal::receive(periphs::uart::Periph& uart, pal::MockUart& port, uint64_t now) {
  auto free = uart.rx_free();
  const size_t n = port.read(free);
  if (n == 0) return;
  ORV_LOG->trace("{} rx {}", periphs::uart::to_string(uart.index), free.first(n));
  uart.rx_len += n;
  // Bytes still owed by an exchange abandoned at an emergency stop.
  if (uart.late_remaining > 0) {
    // With 5 bytes still owed and 8 just read, the first 5 are dropped, the other 3 move down and
    // nothing more is owed. free was taken before rx_len grew, so it still points at the new
    // bytes.
    if (now <= uart.late_deadline_ms) {
      const size_t drop = std::min(uart.late_remaining, n);
      std::memmove(free.data(), free.data() + drop, n - drop);
      uart.rx_len -= drop;
      uart.late_remaining -= drop;
    } else {
      // Past the deadline the debt is cancelled and the new bytes count as ordinary input.
      uart.late_remaining = 0;
    }
  }
}

// Advances one port by one step. Idle picks a message and falls through to Transmit in the same
// call; looking for the reply starts with the next call. Each call ends in Idle or
// WaitingForResponse, and the latter requires pending to be set.
void OrvPal::transmit_step(interface::device::uart::UartDeviceObj& device, periphs::uart::Periph& uart,
                           pal::MockUart& port, uint64_t now) {
  if (uart.tx_status == UartTxStatus::Idle) {
    // Bytes that arrive with no exchange open go to the driver as an incoming message, so they
    // cannot be taken for the reply to the next request.
    if (uart.rx_len > 0) device.rx_queue.push_back(UartTransmitMessage::incoming(uart.take_rx_data(), now));
    // Empty batches are skipped, and a started batch is finished before the next one or a lo_pri
    // poll.
    while (uart.current.empty() && !uart.hi_pri.empty()) {
      auto batch = std::move(uart.hi_pri.front());
      uart.hi_pri.pop_front();
      if (batch) uart.current = std::move(*batch);
    }
    std::optional<UartTransmitMessage> next;
    if (!uart.current.empty()) {
      next = std::move(uart.current.front());
      uart.current.pop_front();
    } else if (!uart.lo_pri.empty()) {
      next = std::move(uart.lo_pri.front());
      uart.lo_pri.pop_front();
    }
    if (!next) return;
    periphs::uart::store_pending(uart.pending, std::move(*next));
    uart.tx_status = UartTxStatus::Transmit;
  }
  if (uart.tx_status == UartTxStatus::Transmit) {
    const auto bytes = interface::device::bytes_of(uart.pending->transmitted);
    ORV_LOG->trace("{} tx {}", periphs::uart::to_string(uart.index), bytes);
    if (!bytes.empty()) port.write(bytes);
    if (uart.pending->response_expected) {
      uart.sent_at_ms = now;
      uart.timeout_ms = uart.pending->response_timeout_ms.value_or(periphs::uart::kDefaultResponseTimeoutMs);
      uart.tx_status = UartTxStatus::WaitingForResponse;
    } else {
      uart.tx_status = UartTxStatus::Idle;
    }
    return;
  }
  // WaitingForResponse: a reply split across ticks is accumulated.
  const size_t size = uart.pending->response_size;
  // Only a full-size block is compared, and a mismatch removes just that block: with size 9 and 18
  // bytes held, a foreign first reply goes and the second is tested next. The size > 0 test is
  // needed because dropping zero bytes would never end the loop.
  while (size > 0 && uart.rx_len >= size && !device.device->reply_matches(*uart.pending, buffered(uart).first(size)))
    drop_front(uart, size);  // a late reply of an abandoned exchange
  // A response_size of 0 always passes, so such an exchange completes on the first step after
  // sending, with whatever has arrived.
  if (uart.rx_len >= size) {
    auto& m = *uart.pending;
    m.received = std::make_shared<const interface::device::Bytes>(uart.take_rx_data());
    m.received_ticks = now;
    device.rx_queue.push_back(std::move(m));
    uart.pending.reset();
    uart.tx_status = UartTxStatus::Idle;
    return;
  }
  // The wait ends strictly after the deadline: sent at 1000 with a 50 ms timeout, it still waits
  // at 1050 and gives up at 1051. A partial reply stays in the buffer and reaches the driver as
  // incoming bytes on the next idle step.
  if (uart.sent_at_ms + uart.timeout_ms < now) uart.tx_status = UartTxStatus::Idle;
}

error::Status OrvPal::events(interface::device::device::Instant tick) {
  const uint64_t now = now_ms();
  for (auto& [id, device] : devices.mio_devices) {
    if (!device.should_do_events(tick)) continue;
    auto& channel = peripherals.mio.at(device.to_mio_peripheral());
    auto result = ORV_TRY(channel.events(now));
    auto& d = device.device;
    // With no reading in this tick the device keeps its earlier status and volumes.
    if (result.run_state != periphs::mio::kRunStateNoReading) {
      d.status = result.run_state;
      d.rx_adc_value = result.adc;
      d.ml_min = d.config.rx_adc_to_ml_min(result.adc);
      d.ml_done = d.config.accumulator_to_ml(result.accumulator);
    }
    ORV_LOG->trace("event tick for {}: {}, {}", periphs::mio::to_string(device.to_mio_peripheral()), now,
                   channel.status.debug());
    d.event_ticker.tick(tick);
  }
  for (auto& [id, device] : devices.uart_devices) {
    const auto index = ORV_TRY(device.to_uart_peripheral());
    auto& uart = peripherals.uart.at(index);
    auto& port = pal.uart(index);
    const auto uart_name = periphs::uart::to_string(index);
    ORV_LOG->trace("event tick for {}: {}, {}", uart_name, name(uart.tx_status), now);
    auto polls = ORV_TRY(device.device->generate_low_priority_messages(now));
    const size_t capacity = device.device->hi_pri_queue_capacity();
    if (polls && !polls->empty()) {
      ORV_LOG->trace("enqueuing {}: {}, {}", uart_name,
                     interface::device::debug(MessageQueue(polls->begin(), polls->end())), now);
      for (auto& m : *polls) uart.lo_pri.push_back(std::move(m));
      uart.cut_lo_pri(capacity);
    }
    // Receiving comes before the transmit step, so a reply that has just arrived is matched in
    // this tick, and update runs last to see it at once.
    receive(uart, port, now);
    transmit_step(device, uart, port, now);
    ORV_TRY(device.device->update(device.rx_queue));
  }
  return orv_util::Ok{};
}

// Only devices whose ticker is due take part. Queued responses go out ahead of the status frame,
// and the ticker advances only once that frame is built, so a device that fails is still due at
// the next call.
error::Result<std::vector<Frame>> OrvPal::generate_status_messages(interface::device::device::Instant tick) {
  const uint64_t now = now_ms();
  std::vector<Frame> out;
  auto drain = [&](interface::device::device::DeviceBase& base) {
    while (auto frame = base.dequeue_response_data()) out.emplace_back(std::move(*frame), base.device_id);
  };
  for (auto& [id, device] : devices.mio_devices) {
    if (!device.base.ticker.ready(tick)) continue;
    drain(device.base);
    auto status = device.to_status_data(id);
    if (!status) return orv_util::err(error::Error(status.error()));
    out.emplace_back(std::move(*status), id);
    device.base.ticker.tick(tick);
  }
  for (auto& [id, device] : devices.uart_devices) {
    if (!device.base.ticker.ready(tick)) continue;
    drain(device.base);
    auto status = device.device->to_status_data(id, now);
    if (!status) return orv_util::err(error::Error(status.error()));
    out.emplace_back(std::move(*status), id);
    device.base.ticker.tick(tick);
  }
  return out;
}

error::Status OrvPal::apply(periphs::mio::Periph& channel, const periphs::mio::MioCommand& command, uint64_t now) {
  if (const auto* start = std::get_if<periphs::mio::StartParams>(&command)) return channel.start(*start, now);
  if (std::holds_alternative<periphs::mio::StopCommand>(command)) channel.stop();
  return orv_util::Ok{};
}

// Routes a frame by device id, looking among the mio devices first. An unknown id is no error and
// gives an empty result; a changed config gives a create message with the device's current state.
error::Result<std::optional<interface::messages::CreateDeviceMessage>> OrvPal::handle_command(
    const orv_protocol::data::Data& frame, uint8_t device_id) {
  using R = std::optional<interface::messages::CreateDeviceMessage>;
  if (auto it = devices.mio_devices.find(device_id); it != devices.mio_devices.end()) {
    auto& device = it->second;
    auto parsed = ORV_TRY(interface::device::parse_buffer(frame));
    auto command = ORV_TRY(device.handle_command(frame, parsed));
    ORV_LOG->debug("{}", command ? periphs::mio::debug(*command) : std::string("None"));
    const uint64_t now = now_ms();
    if (command) ORV_TRY(apply(peripherals.mio.at(device.to_mio_peripheral()), *command, now));
    if (parsed.config_changed) return R(device.to_create_message());
    return R{};
  }
  if (auto it = devices.uart_devices.find(device_id); it != devices.uart_devices.end()) {
    auto& device = it->second;
    auto parsed = ORV_TRY(interface::device::parse_buffer(frame));
    auto batch = ORV_TRY(device.device->handle_command(device.base, frame, parsed));
    ORV_LOG->debug("{}", interface::device::debug(batch));
    const auto index = ORV_TRY(device.to_uart_peripheral());
    queue_batch(peripherals.uart.at(index), std::move(batch), device.device->lo_pri_queue_capacity());
    if (parsed.config_changed) return R(device.to_create_message());
    return R{};
  }
  return R{};
}

// The mio channels are stopped directly, while a UART stop is only queued here and is sent from
// events.
error::Status OrvPal::estop() {
  const uint64_t now = now_ms();
  for (auto& [id, device] : devices.mio_devices) {
    ORV_LOG->debug("estopping {}: {}", periphs::mio::to_string(device.to_mio_peripheral()), now);
    peripherals.mio.at(device.to_mio_peripheral()).stop();
    device.device.calibration_run.reset();
  }
  for (auto& [id, device] : devices.uart_devices) {
    auto batch = ORV_TRY(device.device->handle_estop());
    // A driver without a stop batch keeps its queues and open exchange untouched.
    if (!batch) continue;
    const auto index = ORV_TRY(device.to_uart_peripheral());
    auto& uart = peripherals.uart.at(index);
    ORV_LOG->debug("estop enqueuing {}: {}, {}", periphs::uart::to_string(index), interface::device::debug(*batch),
                   now);
    // The stop preempts: the rest of the batch in progress is dropped and an
    // exchange awaiting its reply is abandoned.
    uart.clear_hi_pri();
    uart.current.clear();
    if (uart.tx_status == UartTxStatus::WaitingForResponse) {
      const size_t size = uart.pending->response_size;
      // The device may still send the rest of its reply: of 9 expected bytes with 4 here, 5 are
      // owed, and receive discards them until the old deadline. Otherwise they could pass for the
      // reply to the stop.
      uart.late_remaining = size > uart.rx_len ? size - uart.rx_len : 0;
      uart.late_deadline_ms = uart.sent_at_ms + uart.timeout_ms;
      uart.rx_len = 0;
      uart.pending.reset();
      uart.tx_status = UartTxStatus::Idle;
    }
    queue_batch(uart, std::move(*batch), device.device->lo_pri_queue_capacity());
  }
  return orv_util::Ok{};
}

// Slot i of the command addresses mio channel i, and an empty slot leaves that channel alone.
// Other message types are accepted and ignored.
error::Status OrvPal::handle_message(const interface::messages::PalMessage& message) {
  const auto* command = std::get_if<interface::messages::PeripheralCommand>(&message);
  if (!command) return orv_util::Ok{};
  const uint64_t now = now_ms();
  for (size_t i = 0; i < command->mio.size(); ++i) {
    if (!command->mio[i]) continue;
    ORV_TRY(apply(peripherals.mio.at(static_cast<periphs::mio::MioIndex>(i)), *command->mio[i], now));
  }
  return orv_util::Ok{};
}

}  // namespace rpi_hal
