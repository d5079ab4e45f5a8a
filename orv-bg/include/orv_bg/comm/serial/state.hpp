#pragma once
// What one serial link knows of its port: the devices announced on it, the
// frames waiting to be sent, the frame awaiting its reply and the pacing.
// Owned by the link's task alone.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_app_lib/state/lab_reports.hpp"
#include "orv_bg/comm/serial/queue.hpp"

namespace common::system {
struct SystemSettings;
}

namespace orv_bg::comm::serial::worker {

using queue::Clock;
using queue::Data;
using queue::Duration;
using queue::Instant;
using queue::UniqueQueue;

enum class DeviceNodeState : std::uint8_t { Unassigned, Operating };
enum class TransmitPhase : std::uint8_t { External, Internal, Status };

TransmitPhase next_phase(TransmitPhase p);

struct Stats {
  static constexpr std::size_t kRing = 100;
  std::array<Duration, kRing> round_trip_durations{};
  std::size_t held = 0;  // durations in the ring
  std::size_t next = 0;  // slot of the next push
  std::uint64_t errors = 0;

  void push(Duration d);
  void add_error() {
    if (errors != UINT64_MAX) ++errors;
  }
};

struct DeviceStatusData {
  DeviceNodeState state = DeviceNodeState::Unassigned;
  std::map<std::uint16_t, Instant> pending;
  Instant last_data;
  Instant last_status;
  Duration update_interval{};
  std::uint32_t random_id = 0;
  Duration timeout{};
  // Deleted from the lab: not polled, its frames and announcements dropped,
  // never reported missing, until the map is reset.
  bool deleted = false;

  static DeviceStatusData uninitialized_with_time(Duration update_interval, Instant t, std::uint32_t random_id,
                                                  Duration timeout);
  bool is_missing(Instant now) const { return now - last_data > timeout; }
};

// Why a device command never reached the line: it went stale in the queue,
// its device is not served, it was given up unanswered, the emergency stop
// or a reset emptied the queue, a newer command of its device took its place
// in a full queue, or its device went missing (silent, or its port failed).
enum class DropKind : std::uint8_t { Stale, NoSuchDevice, NoReply, Estop, Reset, Superseded, Missing };

// A device command taken off a queue unsent; `writes` counts the frame's writes
// without a reply (NoReply).
struct Dropped {
  queue::QueueData data;
  DropKind kind = DropKind::Stale;
  unsigned writes = 0;
};

// "stale", "no reply after 7 attempts", "superseded", "missing", ...
std::string drop_reason(const Dropped& d);

// The texts the lab is told of unsent commands ("device 30 command 256 not
// sent: stale", "device 30 is missing"), limited by the lab's reports
// (orv_app_lib::state::LabReports), which the link shares with the other
// reporters of the lab.
class DropReports {
 public:
  explicit DropReports(
      std::shared_ptr<orv_app_lib::state::LabReports> reports = std::make_shared<orv_app_lib::state::LabReports>())
      : reports_(std::move(reports)) {}
  std::optional<std::string> add(const Dropped& d, Instant now);
  // The counts whose second has passed.
  std::vector<std::string> flush(Instant now) { return reports_->flush(now); }
  // Every count still held, for a link that ends.
  std::vector<std::string> flush_all() { return reports_->flush_all(); }

 private:
  std::shared_ptr<orv_app_lib::state::LabReports> reports_;
};

struct DeviceState {
  // Device commands the external queue holds at most for one device (stops
  // aside): at the pace of a shared bus (a frame each transmit interval and a
  // phase or two between) the last of two devices' full shares still goes
  // out well within the queue's 1 s freshness.
  static constexpr std::size_t kQueueBound = 32;

  bool initialized = false;
  std::map<std::uint8_t, DeviceStatusData> status;
  queue::FifoQueue external_queue;
  std::optional<queue::ExternalPending> external_pending;
  queue::UniqueQueue internal_queue;
  std::uint16_t external_queue_message_id = 1;
  Duration transmit_interval = std::chrono::milliseconds(5);
  bool shared_bus = true;
  bool round_trip = false;
  std::uint8_t round_trip_attempts = 5;
  std::optional<Instant> last_transmit;
  TransmitPhase transmit_phase = TransmitPhase::External;
  Stats stats;
  Duration device_timeout{};
  // Device commands dropped unsent since the link last took them (id
  // assignments are not recorded).
  std::vector<Dropped> dropped;

  static DeviceState make(const common::system::SystemSettings& settings, std::string_view port);

  // Stamps the next message id into the frame and appends it; false (nothing
  // queued) for a frame without a complete v1 header.
  bool queue_external(std::uint8_t device_id, Data frame, Instant now, std::optional<Duration> good_for = std::nullopt,
                      bool stop = false);
  // As queue_external for a device command: when its device's frames (stops
  // and emergency stops aside) fill its share of the queue, the oldest of them
  // goes to `dropped` as superseded; a stop is never given up for room.
  bool queue_command(std::uint8_t device_id, Data frame, Instant now, bool stop);
  // Takes the first frame that is fresh and whose device is served; the
  // stale ones and those of devices not served before it are dropped into
  // `dropped`, so a run of them never holds the line up.
  std::optional<queue::QueueData> dequeue_external(Instant now);
  // As dequeue_external, recording the frame as the one awaiting its reply.
  std::optional<queue::QueueData> dequeue_external_full(Instant now);

  // At the end of a discovery window opened at `opened`: the time the window
  // was open does not count toward any device's silence.
  void mark_all_fresh(Instant opened, Instant now);
  void mark_initialized(std::uint8_t device_id, Instant now);
  // Forgets every device; the frames still queued or awaiting a reply go to `dropped`.
  void reset();
  // Records a frame taken off a queue unsent.
  void drop(queue::QueueData d, DropKind kind, unsigned writes = 0);
  // Empties both queues of device commands (and the pending frame) into `dropped`.
  void drop_queued(DropKind kind);
  // The same for the frames of one device.
  void drop_queued(std::uint8_t device_id, DropKind kind);
  // The device most overdue for a status request, with its lateness.
  std::optional<std::pair<std::uint8_t, Duration>> get_status_to_send(Instant now) const;
  // A frame arrived from `device_id` at `t`.
  void receive(std::uint8_t device_id, std::uint16_t command, std::uint16_t message_id, Instant t);
  // A known device that is not deleted.
  bool serves(std::uint8_t device_id) const;
  // The device that already holds this random id.
  std::optional<std::uint8_t> device_with_random_id(std::uint32_t random_id) const;

  std::string debug(Instant now) const;
};

}  // namespace orv_bg::comm::serial::worker
