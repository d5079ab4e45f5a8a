#pragma once
// Counts events per key in fixed windows: at most `burst` pass in a window;
// the rest are left out and counted, and the count is handed back at most once
// a window so the caller can say how many were left out.
//
//   orv_util::RateLimit per_origin(1, std::chrono::seconds(1));
//   if (per_origin.admit(origin).pass) log->warn(...);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orv_util {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    bool pass = true;
    // Events left out since the last report; non-zero at most once a window
    // per key. Report it before the event itself when both are set.
    std::uint64_t left_out = 0;
  };

  // `max_keys` bounds the memory: keys whose window has ended are dropped
  // first; past it, all further keys share one entry.
  RateLimit(std::size_t burst, Clock::duration window, std::size_t max_keys = 4096);

  Verdict admit(std::string_view key, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point window_start{};
    Clock::time_point last_report{};
    std::size_t passed = 0;
    std::uint64_t left_out = 0;
  };
  void prune(Clock::time_point now);

  std::size_t burst_;
  Clock::duration window_;
  std::size_t max_keys_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Entry overflow_;
};

}  // namespace orv_util
