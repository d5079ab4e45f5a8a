#pragma once
// Send queues of a serial link: frames waiting with their freshness, and a
// keyed queue holding one frame per (device, command).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "orv_protocol/data.hpp"

namespace orv_bg::comm::serial::queue {

using orv_protocol::data::Data;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

struct QueueData {
  std::uint8_t device_id = 0;
  std::uint16_t command = 0;
  std::uint16_t message_id = 0;
  Data data;
  bool stop = false;  // a stop or an emergency stop: never given up to make room
  std::string debug() const;
};

struct TimedQueueData {
  QueueData data;
  Instant queued_at;
  std::optional<Duration> good_for;  // none: the queue's freshness
};

struct FifoQueue {
  std::deque<TimedQueueData> queue;
  Duration freshness = std::chrono::seconds(1);

  bool is_fresh(const TimedQueueData& d, Instant now) const {
    return now - d.queued_at < d.good_for.value_or(freshness);
  }
};

struct UniqueQueue {
  using Key = std::pair<std::uint8_t, std::uint16_t>;
  std::map<Key, QueueData> queue;
  std::deque<Key> fifo_order;

  // Replaces the frame under its key; a new key goes to the back.
  void insert(QueueData d);
  std::optional<QueueData> pop();
  bool empty() const { return fifo_order.empty(); }
};

struct ExternalPending {
  TimedQueueData data;
  Instant last_dequeued;
  std::uint8_t attempts = 0;

  static ExternalPending make(TimedQueueData d) { return {std::move(d), Clock::now(), 0}; }
  std::string debug() const;
};

// The command in the header of the v1 frame starting at the first 0x01;
// none when the 11 header bytes are not all there.
std::optional<std::uint16_t> frame_command(const Data& frame);
// Writes `message_id` into header bytes 5 to 7 of that frame (false without a header).
bool stamp_message_id(Data& frame, std::uint16_t message_id);

}  // namespace orv_bg::comm::serial::queue
