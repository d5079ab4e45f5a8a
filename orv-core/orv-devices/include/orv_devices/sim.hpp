#pragma once
// Simulation clock of a channel and the simulated sensor signal.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace orv_devices::sim {

using Instant = std::chrono::steady_clock::time_point;

// Uniform single-precision samples; one per thread, reseedable for tests.
class Rng {
 public:
  Rng();
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  void seed(std::uint64_t s) { gen_.seed(s); }
  // A sample from [lo, hi); lo < hi, both finite, hi - lo finite.
  float uniform(float lo, float hi);

 private:
  std::mt19937_64 gen_;
};

// The calling thread's generator.
Rng& thread_rng();

struct Ticker {
  std::optional<Instant> last;

  // Whole milliseconds from `last` to `now`; 0 without `last` or when `now` is earlier.
  std::uint64_t delta_millis(Instant now) const;
  std::string debug() const;
  bool operator==(const Ticker&) const = default;
};

struct Signal {
  Ticker ticker;
  std::optional<float> roc;    // units per second
  std::optional<float> noise;  // amplitude; absent or <= 0: none
  float min = 0;
  float max = 0;

  // Drift by roc over the time since the last step, add noise, clamp, stamp `now`.
  // A noise whose doubled range is not finite counts as none. A result that is
  // not finite leaves `value` as it was and answers false.
  bool update(float& value, Instant now, Rng& rng);
  std::string debug() const;
  bool operator==(const Signal&) const = default;
};

}  // namespace orv_devices::sim
