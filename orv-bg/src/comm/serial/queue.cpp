/*
 * Reads and stamps fields in the header of encoded frames, and keeps frames in a first-in queue
 * with one entry per device and command. The map holds the newest frame for a key, while the
 * separate order list decides which key is popped next.
 */
#include "orv_bg/comm/serial/queue.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orv_protocol/protocol/v1.hpp"

namespace orv_bg::comm::serial::queue {

namespace v1 = orv_protocol::protocol::v1;

namespace {
// Finds the start byte and requires a whole header from there on, so the callers can use fixed
// offsets without a length check of their own.
std::optional<std::size_t> header_start(const Data& frame) {
  auto s = frame.span();
  auto it = std::find(s.begin(), s.end(), v1::kStartByte);
  if (it == s.end()) return std::nullopt;
  auto at = static_cast<std::size_t>(it - s.begin());
  if (s.size() - at < v1::kHeaderSize) return std::nullopt;
  return at;
}
}  // namespace

std::optional<std::uint16_t> frame_command(const Data& frame) {
  auto s = header_start(frame);
  if (!s) return std::nullopt;
  return v1::read_marked_u16(frame.data() + *s + 2);
}

bool stamp_message_id(Data& frame, std::uint16_t message_id) {
  auto s = header_start(frame);
  if (!s) return false;
  // Offsets count from the start byte: with that at index 2, the command is read at 4 and the id
  // written at 7.
  v1::write_marked_u16(frame.data() + *s + 5, message_id);
  return true;
}

void UniqueQueue::insert(QueueData d) {
  Key k{d.device_id, d.command};
  auto [it, added] = queue.insert_or_assign(k, std::move(d));
  // A replaced frame keeps its place: after A, B and a newer A, the newer A is popped first, then
  // B.
  if (added) fifo_order.push_back(k);
}

std::optional<QueueData> UniqueQueue::pop() {
  if (fifo_order.empty()) return std::nullopt;
  Key k = fifo_order.front();
  fifo_order.pop_front();
  auto it = queue.find(k);
  if (it == queue.end()) return std::nullopt;
  QueueData d = std::move(it->second);
  queue.erase(it);
  return d;
}

std::string QueueData::debug() const {
  return fmt::format("QueueData {{ device_id: {}, command: {}, message_id: {}, data: {} }}", device_id, command,
                     message_id, data.debug_string());
}

std::string ExternalPending::debug() const {
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_dequeued);
  return fmt::format("ExternalPending {{ data: {}, last_dequeued: {}ms ago, attempts: {} }}", data.data.debug(),
                     age.count(), attempts);
}

}  // namespace orv_bg::comm::serial::queue
