#pragma once
// The peripheral layer's own device header and its status ticker.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "orv_protocol/data.hpp"

namespace rpi_hal::interface::device::device {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr size_t kNameCapacity = 32;

// Ready when it never ticked, or strictly after last + interval.
struct Ticker {
  std::optional<Instant> last;
  Duration interval;

  explicit Ticker(Duration i) : interval(i) {}
  bool ready(Instant now) const { return !last || *last + interval < now; }
  void tick(Instant now) { last = now; }
};

struct DeviceBase {
  std::deque<orv_protocol::data::Data> responses;
  Duration update_interval;
  Ticker ticker;
  std::string name;  // at most 32 bytes
  bool is_uart = false;
  uint8_t periph_index = 0;
  bool flag = false;
  uint8_t device_id = 0;

  DeviceBase(uint8_t id, bool uart, uint8_t index, std::optional<Duration> interval = std::nullopt)
      : update_interval(interval.value_or(std::chrono::milliseconds(100))),
        ticker(update_interval),
        is_uart(uart),
        periph_index(index),
        device_id(id) {}

  // Keeps a name of 1 to 32 bytes; a longer one is stored empty.
  void set_name(std::string_view n) { name = n.size() <= kNameCapacity ? std::string(n) : ""; }
  void enqueue_response_data(const orv_protocol::data::Data& frame) { responses.push_back(frame); }
  std::optional<orv_protocol::data::Data> dequeue_response_data() {
    if (responses.empty()) return std::nullopt;
    auto front = std::move(responses.front());
    responses.pop_front();
    return front;
  }
};

}  // namespace rpi_hal::interface::device::device
