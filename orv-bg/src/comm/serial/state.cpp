/*
 * Holds the state of one serial link: its devices, its outgoing queues, the frame awaiting a reply
 * and the round-trip times. Frames are stamped with a message id when queued, and stale or
 * unserved ones are weeded out when they are dequeued. A received frame updates its device's times
 * and settles the pending frame. Unsent commands collect in a dropped list, which the owner of the
 * state must empty and report. Times are passed in by the caller for nearly all of this, so one
 * instant can serve a whole step.
 */
#include "orv_bg/comm/serial/state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/system/system_settings.hpp"
#include "orv_protocol/protocol/v1.hpp"

namespace orv_bg::comm::serial::worker {

using std::chrono::milliseconds;

// The phases turn in a ring, External to Internal to Status and back, so no kind of traffic can
// hold the line for good.
TransmitPhase next_phase(TransmitPhase p) {
  switch (p) {
    case TransmitPhase::External: return TransmitPhase::Internal;
    case TransmitPhase::Internal: return TransmitPhase::Status;
    case TransmitPhase::Status: break;
  }
  return TransmitPhase::External;
}

// Overwrites the oldest entry once the ring is full; held stops at kRing while next keeps
// wrapping.
void Stats::push(Duration d) {
  round_trip_durations[next] = d;
  next = (next + 1) % kRing;
  if (held < kRing) ++held;
}

DeviceStatusData DeviceStatusData::uninitialized_with_time(Duration update_interval, Instant t, std::uint32_t random_id,
                                                           Duration timeout) {
  DeviceStatusData d;
  // Both times start at the announcement, so a new device is not taken for one that has long been
  // silent.
  d.last_data = t;
  d.last_status = t;
  d.update_interval = update_interval;
  d.random_id = random_id;
  d.timeout = timeout;
  return d;
}

DeviceState DeviceState::make(const common::system::SystemSettings& settings, std::string_view port) {
  DeviceState s;
  const auto& dev = settings.settings.devices;
  s.transmit_interval = milliseconds(settings.serial_transmit_interval_ms(port));
  // A port without a setting is treated as a shared bus, where frames are spaced by the transmit
  // interval.
  s.shared_bus = settings.serial_shared_bus(port).value_or(true);
  s.round_trip = dev.round_trip_enabled();
  s.round_trip_attempts = dev.attempts();
  s.device_timeout = milliseconds(dev.timeout_ms);
  return s;
}

// Queues a frame under a fresh message id, by which receive later recognises the reply. A frame
// without a full header is refused before an id is used up.
bool DeviceState::queue_external(std::uint8_t device_id, Data frame, Instant now, std::optional<Duration> good_for,
                                 bool stop) {
  auto command = queue::frame_command(frame);
  if (!command) return false;
  const std::uint16_t m = external_queue_message_id;
  // After 65535 the count goes on at 1, so wrapping does not hand out 0.
  external_queue_message_id = m == 0xFFFF ? 1 : static_cast<std::uint16_t>(m + 1);
  queue::stamp_message_id(frame, m);
  external_queue.queue.push_back({{device_id, *command, m, std::move(frame), stop}, now, good_for});
  return true;
}

// Queues a device command within a limit per device. With kQueueBound ordinary commands already
// waiting for the device, the oldest is dropped as superseded before the new one is added. Stop
// commands are neither counted nor displaced, and they are accepted beyond the limit.
bool DeviceState::queue_command(std::uint8_t device_id, Data frame, Instant now, bool stop) {
  const auto command = queue::frame_command(frame);
  if (!command) return false;
  stop = stop || *command == orv_protocol::protocol::v1::command_id::kEmergencyStop;
  if (!stop) {
    auto& q = external_queue.queue;
    std::size_t held = 0;
    auto oldest = q.end();
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (it->data.device_id != device_id || it->data.stop) continue;
      // The queue is in sending order, so the first match is the oldest; the rest are only
      // counted.
      if (held++ == 0) oldest = it;
    }
    if (held >= kQueueBound) {
      drop(std::move(oldest->data), DropKind::Superseded);
      q.erase(oldest);
    }
  }
  return queue_external(device_id, std::move(frame), now, std::nullopt, stop);
}

namespace {
// The first frame of the external queue that may go out; the stale frames and
// those for devices the link does not serve before it are dropped.
std::optional<queue::TimedQueueData> take_front(DeviceState& s, Instant now) {
  while (!s.external_queue.queue.empty()) {
    queue::TimedQueueData front = std::move(s.external_queue.queue.front());
    s.external_queue.queue.pop_front();
    if (!s.external_queue.is_fresh(front, now)) {
      s.drop(std::move(front.data), DropKind::Stale);
    } else if (!s.serves(front.data.device_id)) {
      s.drop(std::move(front.data), DropKind::NoSuchDevice);
    } else {
      return front;
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<queue::QueueData> DeviceState::dequeue_external(Instant now) {
  auto front = take_front(*this, now);
  if (!front) return std::nullopt;
  return std::move(front->data);
}

std::optional<queue::QueueData> DeviceState::dequeue_external_full(Instant now) {
  auto front = take_front(*this, now);
  if (!front) return std::nullopt;
  // A copy stays here until a reply with its message id arrives or the attempts run out. It is
  // stored before the write, so a write that would block is repeated from this copy.
  external_pending = queue::ExternalPending{*front, now, 0};
  return std::move(front->data);
}

void DeviceState::drop(queue::QueueData d, DropKind kind, unsigned writes) {
  // Id assignments are made by the link itself and are not commands from the lab, so they are left
  // out of the reports.
  if (d.command == orv_protocol::protocol::v1::command_id::kIdAssignment) return;
  dropped.push_back({std::move(d), kind, writes});
}

// Covers the frame awaiting a reply as well as the queued ones, since either may still be owed an
// answer.
void DeviceState::drop_queued(DropKind kind) {
  if (external_pending) drop(std::move(external_pending->data.data), kind);
  external_pending.reset();
  for (auto& t : external_queue.queue) drop(std::move(t.data), kind);
  external_queue.queue.clear();
}

void DeviceState::drop_queued(std::uint8_t device_id, DropKind kind) {
  if (external_pending && external_pending->data.data.device_id == device_id) {
    drop(std::move(external_pending->data.data), kind);
    external_pending.reset();
  }
  auto& q = external_queue.queue;
  for (auto it = q.begin(); it != q.end();) {
    if (it->data.device_id != device_id) {
      ++it;
      continue;
    }
    drop(std::move(it->data), kind);
    // Erasing yields the next element, so the iterator must not be advanced again.
    it = q.erase(it);
  }
}

std::string drop_reason(const Dropped& d) {
  switch (d.kind) {
    case DropKind::Stale: return "stale";
    case DropKind::NoSuchDevice: return "no such device";
    case DropKind::NoReply: return fmt::format("no reply after {} attempts", d.writes);
    case DropKind::Estop: return "emergency stop";
    case DropKind::Reset: return "devices reset";
    case DropKind::Superseded: return "superseded";
    case DropKind::Missing: return "missing";
  }
  return "dropped";
}

std::optional<std::string> DropReports::add(const Dropped& d, Instant now) {
  std::string reason = drop_reason(d);
  // The text of one unsent command, named by its device and its command.
  std::string text = d.kind == DropKind::Missing
                         ? fmt::format("device {} is missing", d.data.device_id)
                         : fmt::format("device {} command {} not sent: {}", d.data.device_id, d.data.command, reason);
  return reports_->add(d.data.device_id, reason, std::move(text), now);
}

void DeviceState::mark_all_fresh(Instant opened, Instant now) {
  // Each instant moves on by the part of the window after it: a device heard
  // before the window keeps its silence, one announced inside it starts now.
  const auto skip_window = [&](Instant& at) {
    // With a window from 1000 to 1500 ms, a device last heard at 900 moves to 1400 and keeps its
    // 100 ms of silence. One heard at 1200 moves to 1500 and starts afresh.
    if (at < now) at += now - std::max(at, opened);
  };
  for (auto& [id, d] : status) {
    skip_window(d.last_status);
    skip_window(d.last_data);
    // A status request from before the window no longer counts as outstanding, so it cannot hold
    // back the next one.
    d.pending.erase(orv_protocol::protocol::v1::command_id::kStatus);
  }
}

void DeviceState::mark_initialized(std::uint8_t device_id, Instant now) {
  auto it = status.find(device_id);
  if (it == status.end()) return;
  it->second.state = DeviceNodeState::Operating;
  it->second.last_data = now;
}

// Queued commands are recorded as dropped before the devices are forgotten. Clearing initialized
// stops normal sending and takes the link back to discovery.
void DeviceState::reset() {
  drop_queued(DropKind::Reset);
  internal_queue = {};
  status.clear();
  initialized = false;
}

// Picks the device whose status request is most overdue. One with a 100 ms interval last heard 130
// ms ago is 30 ms late; one with a 200 ms interval heard 250 ms ago is 50 ms late and goes first.
std::optional<std::pair<std::uint8_t, Duration>> DeviceState::get_status_to_send(Instant now) const {
  std::optional<std::pair<std::uint8_t, Duration>> best;
  for (const auto& [id, d] : status) {
    if (d.deleted) continue;
    const Duration e = now - d.last_status;
    if (e < d.update_interval) continue;
    if (!d.pending.empty()) {
      Instant oldest = d.pending.begin()->second;
      for (const auto& [cmd, at] : d.pending) oldest = std::min(oldest, at);
      // An unanswered request holds back another for 50 ms; after that the device may be asked
      // again.
      if (now - oldest <= milliseconds(50)) continue;
    }
    const Duration lateness = e - d.update_interval;
    if (!best || lateness > best->second) best = {{id, lateness}};
  }
  return best;
}

void DeviceState::receive(std::uint8_t device_id, std::uint16_t command, std::uint16_t message_id, Instant t) {
  // The reply is matched by message id alone, whichever command it carries.
  if (round_trip && external_pending && external_pending->data.data.message_id == message_id) external_pending.reset();
  if (auto it = status.find(device_id); it != status.end()) {
    if (command == orv_protocol::protocol::v1::command_id::kStatus) {
      it->second.last_status = t;
      it->second.pending.erase(command);
    }
    // Any frame from the device is a sign of life, while last_status moves only with a status
    // frame.
    it->second.last_data = t;
  }
  if (last_transmit) {
    // Only the first frame after a transmission is timed, since last_transmit is then cleared. A
    // frame stamped before the transmission counts as zero and not as a negative time.
    stats.push(t > *last_transmit ? t - *last_transmit : Duration::zero());
    last_transmit.reset();
  }
}

bool DeviceState::serves(std::uint8_t device_id) const {
  const auto it = status.find(device_id);
  return it != status.end() && !it->second.deleted;
}

std::optional<std::uint8_t> DeviceState::device_with_random_id(std::uint32_t random_id) const {
  for (const auto& [id, d] : status)
    if (d.random_id == random_id) return id;
  return std::nullopt;
}

std::string DeviceState::debug(Instant now) const {
  auto ms = [](Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  std::string devices;
  for (const auto& [id, d] : status) {
    if (!devices.empty()) devices += ", ";
    devices += fmt::format(
        "{}: {{ state: {}, pending: {}, last_data: {}ms ago, last_status: {}ms ago, "
        "update_interval: {}ms, random_id: {}, timeout: {}ms, deleted: {} }}",
        id, d.state == DeviceNodeState::Operating ? "Operating" : "Unassigned", d.pending.size(), ms(now - d.last_data),
        ms(now - d.last_status), ms(d.update_interval), d.random_id, ms(d.timeout), d.deleted);
  }
  // Indexed by the phase's numeric value, so the names must stay in the order of the enum.
  static constexpr const char* kPhase[] = {"External", "Internal", "Status"};
  return fmt::format(
      "DeviceState {{ initialized: {}, status: {{{}}}, external_queue: {}, external_pending: {}, "
      "internal_queue: {}, external_queue_message_id: {}, transmit_interval: {}ms, "
      "shared_bus: {}, round_trip: {}, round_trip_attempts: {}, transmit_phase: {}, "
      "round_trips: {}, errors: {}, device_timeout: {}ms }}",
      initialized, devices, external_queue.queue.size(), external_pending ? external_pending->debug() : "None",
      internal_queue.fifo_order.size(), external_queue_message_id, ms(transmit_interval), shared_bus, round_trip,
      round_trip_attempts, kPhase[static_cast<int>(transmit_phase)], stats.held, stats.errors, ms(device_timeout));
}

}  // namespace orv_bg::comm::serial::worker
