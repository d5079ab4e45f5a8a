/*
 * Limits how many events a key may pass per window. admit finds or creates the key's entry under
 * the mutex, restarts an expired window, then counts the event as passed or left out. New keys
 * that find the table full even after pruning share one overflow entry.
 */
#include "orv_util/rate_limit.hpp"

#include <iterator>

namespace orv_util {

RateLimit::RateLimit(std::size_t burst, Clock::duration window, std::size_t max_keys)
    : burst_(burst), window_(window), max_keys_(max_keys) {}

void RateLimit::prune(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& e = it->second;
    // A pending count is kept until it has been reported.
    if (now - e.window_start >= window_ && e.left_out == 0)
      it = entries_.erase(it);
    else
      ++it;
  }
}

RateLimit::Verdict RateLimit::admit(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end() && entries_.size() >= max_keys_) prune(now);
  Entry* e = &overflow_;
  if (it != entries_.end()) {
    e = &it->second;
  } else if (entries_.size() < max_keys_) {
    // The last report is dated one window back, so the first event left out is reported at once.
    e = &entries_.emplace(std::string(key), Entry{now, now - window_, 0, 0}).first->second;
  }
  if (now - e->window_start >= window_) {
    e->window_start = now;
    e->passed = 0;
  }
  Verdict v;
  if (e->passed < burst_) {
    ++e->passed;
  } else {
    v.pass = false;
    ++e->left_out;
  }
  if (e->left_out > 0 && now - e->last_report >= window_) {
    v.left_out = e->left_out;
    e->left_out = 0;
    e->last_report = now;
  }
  return v;
}

}  // namespace orv_util
