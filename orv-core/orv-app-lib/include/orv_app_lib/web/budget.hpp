#pragma once
// Bytes that all requests hold together (bodies in memory, files spilled to
// disk, replies in flight), against one limit. Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace orv_app_lib::web {

class Budget {
 public:
  // `on_room` runs after bytes were given back, on the thread that gave
  // them, for a waiter of room; it must not give bytes back itself.
  explicit Budget(uint64_t limit, std::function<void()> on_room = {}) : limit_(limit), on_room_(std::move(on_room)) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // What one request holds, given back when it is destroyed.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<Budget> b) : budget_(std::move(b)) {}
    Share(Share&& o) noexcept : budget_(std::move(o.budget_)), size_(o.size_) { o.size_ = 0; }
    Share& operator=(Share&& o) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { clear(); }

    // Holds `n` more bytes; false, and nothing more held, when that would
    // pass the limit. Without a budget it always succeeds.
    bool grow(uint64_t n);
    // Holds exactly `n` bytes, past the limit if need be: what is already
    // there (a reply built) is counted whether or not it fits.
    void hold(uint64_t n);
    void clear();
    uint64_t size() const { return size_; }

   private:
    std::shared_ptr<Budget> budget_;
    uint64_t size_ = 0;
  };

  uint64_t held() const { return held_.load(); }
  uint64_t limit() const { return limit_; }
  // Whether `n` more bytes would fit now.
  bool fits(uint64_t n) const {
    const auto h = held_.load();
    return n <= limit_ && h <= limit_ - n;
  }

 private:
  bool take(uint64_t n);
  void give(uint64_t n);
  const uint64_t limit_;
  const std::function<void()> on_room_;
  std::atomic<uint64_t> held_{0};
};

}  // namespace orv_app_lib::web
