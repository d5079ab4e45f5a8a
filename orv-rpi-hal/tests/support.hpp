/*
 * Turns records into protocol frames and back, and bundles a layer with a clock that tests
 * control. The helpers unwrap results without checking them, so they are meant for input that is
 * expected to be valid.
 */
#pragma once
// Helpers for driving the peripheral layer through its mock ports.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "orv_protocol/codec.hpp"
#include "orv_protocol/data.hpp"
#include "orv_protocol/protocol/v1.hpp"
#include "rpi_hal/orv_pal.hpp"

namespace support {

using Bytes = std::vector<uint8_t>;
using orv_protocol::data::Data;

template <class T>
Data frame(const T& record, uint8_t device_id, uint16_t command) {
  return std::move(*orv_protocol::encode_payload(record)).to_v1_protocol(device_id, command).value();
}

// Takes the payload as it stands, so a test can send bytes that no record would encode to.
inline Data raw_frame(const Bytes& payload, uint8_t device_id, uint16_t command) {
  return std::move(*Data::from_slice(payload)).to_v1_protocol(device_id, command).value();
}

template <class T>
T decode(const Data& f) {
  auto cmd = orv_protocol::protocol::v1::parse_command(f.span());
  return orv_protocol::protocol::v1::decode_payload<T>(*cmd).value();
}

inline uint16_t command_of(const Data& f) {
  return orv_protocol::protocol::v1::parse_command(f.span())->markers.command;
}

// A layer with a hand-driven wall clock and monotonic instants.
struct Layer {
  // Shared with the clock function inside the layer, so both see one counter. It must be declared
  // before pal, whose initializer copies the pointer.
  std::shared_ptr<uint64_t> now = std::make_shared<uint64_t>(1'000'000);
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  rpi_hal::OrvPal pal = rpi_hal::OrvPal::create([n = now] { return *n; }).value();

  // The subtracted value must equal the start value of now: at 1'000'150 this gives t0 plus 150
  // ms.
  std::chrono::steady_clock::time_point at() const { return t0 + std::chrono::milliseconds(*now - 1'000'000); }
  // Advances both clocks by `ms`, running one event tick per millisecond.
  void run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      ++*now;
      // The time moves first, so the tick sees the new instant on both clocks. A failed tick ends
      // run() but not the calling test.
      ASSERT_TRUE(pal.events(at()));
    }
  }
  std::vector<rpi_hal::Frame> status() { return pal.generate_status_messages(at()).value(); }
  rpi_hal::pal::MockUart& port(rpi_hal::periphs::uart::UartIndex i) { return pal.pal.uart(i); }
};

}  // namespace support
