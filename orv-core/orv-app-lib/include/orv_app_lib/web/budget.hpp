#pragma once
// Bytes that all requests hold together (bodies in memory, files spilled to
// disk), against one limit. Thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>

namespace orv_app_lib::web {

class Budget {
 public:
  explicit Budget(uint64_t limit) : limit_(limit) {}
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
    void clear();
    uint64_t size() const { return size_; }

   private:
    std::shared_ptr<Budget> budget_;
    uint64_t size_ = 0;
  };

  uint64_t held() const { return held_.load(); }
  uint64_t limit() const { return limit_; }

 private:
  bool take(uint64_t n);
  void give(uint64_t n) { held_.fetch_sub(n); }
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

}  // namespace orv_app_lib::web
