/*
 * Moves simulated readings over time: a signal adds its rate of change and noise to a value,
 * clamps the result to its range, then stamps its ticker so that the next step measures from here.
 */
#include "orv_devices/sim.hpp"

#include <cmath>

namespace orv_devices::sim {

Rng::Rng() : gen_(std::random_device{}()) {}

float Rng::uniform(float lo, float hi) {
  // 24 random bits give every float step of [0, 1) evenly.
  const float u = static_cast<float>(gen_() >> 40) * (1.0f / 16777216.0f);
  const float v = lo + (hi - lo) * u;
  // Rounding can make v equal hi, so lo is returned then to keep hi out of the range.
  return v < hi ? v : lo;
}

Rng& thread_rng() {
  thread_local Rng rng;
  return rng;
}

std::uint64_t Ticker::delta_millis(Instant now) const {
  // A first tick or a clock that has not advanced counts as zero time, which keeps the unsigned
  // result from wrapping.
  if (!last || now <= *last) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last).count();
  return static_cast<std::uint64_t>(ns) / 1000000u;
}

std::string Ticker::debug() const {
  if (!last) return "Ticker { last: None }";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(last->time_since_epoch()).count();
  return "Ticker { last: Some(" + std::to_string(ns) + "ns) }";
}

bool Signal::update(float& value, Instant now, Rng& rng) {
  float v = value;
  if (roc) {
    const float elapsed = static_cast<float>(ticker.delta_millis(now));
    // The rate is per second: 2.0 over 500 ms adds 1.0.
    v = (*roc * elapsed) / 1000.0f + v;
  }
  if (noise && *noise > 0.0f) {
    const float n = *noise;
    const float span = n + n;
    if (std::isfinite(span)) v += rng.uniform(-n, n);
  }
  if (v < min) v = min;
  if (v > max) v = max;
  // Stamped even if the value is refused below, so this interval is not counted again.
  ticker.last = now;
  if (!std::isfinite(v)) return false;
  value = v;
  return true;
}

namespace {
std::string opt(const std::optional<float>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }
}  // namespace

std::string Signal::debug() const {
  return "Signal { ticker: " + ticker.debug() + ", roc: " + opt(roc) + ", noise: " + opt(noise) +
         ", min: " + std::to_string(min) + ", max: " + std::to_string(max) + " }";
}

}  // namespace orv_devices::sim
