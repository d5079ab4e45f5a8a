#pragma once
// A bounded multi-producer, multi-consumer broadcast channel.
//
// Every receiver sees every value sent after it was created, in send order.
// Values are stored once (shared, immutable) and handed to each receiver
// without copying. A receiver that falls more than `capacity` values behind
// gets one Lagged result carrying the number it missed, then continues with
// the oldest value still held. Sending never blocks; it fails (handing the
// value back) only when no receiver exists.
//
//   auto [tx, rx] = orv_events::broadcast::channel<int>(16);
//   tx.send(1);
//   auto r = rx.try_recv();   // r.status == RecvStatus::Ok, *r.value == 1
//
// Asynchronous waiting on an Asio executor: see broadcast_asio.hpp.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orv_events::broadcast {

enum class RecvStatus { Ok, Lagged, Empty, Closed };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Empty;
  std::shared_ptr<const T> value;  // set when Ok
  uint64_t missed = 0;             // set when Lagged
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct Shared {
  explicit Shared(size_t cap) : capacity(cap), slots(cap) {}

  std::mutex mu;
  std::condition_variable cv;
  const size_t capacity;
  std::vector<std::shared_ptr<const T>> slots;
  uint64_t tail = 0;  // sequence number of the next value
  size_t senders = 0;
  size_t receivers = 0;
  size_t sleepers = 0;  // threads blocked on cv
  std::atomic<uint64_t> published{0};  // tail, readable without the lock
  uint64_t next_waiter = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters;

  // Stores `value` at the end; the overwritten value is handed back so it is
  // released outside the lock.
  std::shared_ptr<const T> push_locked(std::shared_ptr<const T> value) {
    auto old = std::exchange(slots[tail % capacity], std::move(value));
    ++tail;
    published.store(tail, std::memory_order_release);
    return old;
  }

  // Wakes blocked and asynchronous waiters; only pays for the wake-up when
  // someone waits.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    const bool sleeping = sleepers != 0;
    if (waiters.empty()) {
      lock.unlock();
      if (sleeping) cv.notify_all();
      return;
    }
    auto w = std::move(waiters);
    waiters.clear();
    lock.unlock();
    if (sleeping) cv.notify_all();
    for (auto& [id, fn] : w) fn();
  }
};

// A receiver's position, shared with its pending asynchronous waits.
template <class T>
struct Position {
  static constexpr size_t kBatch = 64;

  std::shared_ptr<Shared<T>> shared;
  uint64_t next = 0;
  // Values already taken from the ring and not yet handed out; read without
  // the channel lock, so a busy receiver takes the lock once per batch.
  std::vector<std::shared_ptr<const T>> batch;
  size_t batch_pos = 0;

  bool has_batch() const { return batch_pos < batch.size(); }

  // A short spin (a microsecond or two) for the next value before a blocking
  // wait: a busy stream then needs no wake-up per value.
  bool spin_for_next() const {
    for (int i = 0; i < 256; ++i) {
      if (shared->published.load(std::memory_order_acquire) != next) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    return false;
  }

  RecvResult<T> take_batched() {
    RecvResult<T> r;
    r.status = RecvStatus::Ok;
    r.value = std::move(batch[batch_pos++]);
    if (batch_pos == batch.size()) {
      batch.clear();
      batch_pos = 0;
    }
    return r;
  }

  RecvResult<T> try_recv_locked() {
    if (has_batch()) return take_batched();
    auto& s = *shared;
    const uint64_t oldest = s.tail > s.capacity ? s.tail - s.capacity : 0;
    if (next < oldest) {
      RecvResult<T> r;
      r.status = RecvStatus::Lagged;
      r.missed = oldest - next;
      next = oldest;
      return r;
    }
    if (next == s.tail) {
      RecvResult<T> r;
      r.status = s.senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
      return r;
    }
    RecvResult<T> r;
    r.status = RecvStatus::Ok;
    r.value = s.slots[next % s.capacity];
    ++next;
    const uint64_t more = std::min<uint64_t>(s.tail - next, kBatch);
    if (more != 0) {
      batch.reserve(kBatch);
      for (uint64_t i = 0; i < more; ++i) batch.push_back(s.slots[(next + i) % s.capacity]);
      next += more;
    }
    return r;
  }

  RecvResult<T> try_recv() {
    if (has_batch()) return take_batched();
    std::lock_guard lock(shared->mu);
    return try_recv_locked();
  }

  // Calls `fn` once when a value is pending or the channel is closed: at once
  // when that is already so, else from the thread that sends or closes.
  void on_ready(std::function<void()> fn) {
    if (has_batch()) {
      fn();
      return;
    }
    std::unique_lock lock(shared->mu);
    auto& s = *shared;
    if (next != s.tail || s.senders == 0) {
      lock.unlock();
      fn();
      return;
    }
    s.waiters.emplace_back(s.next_waiter++, std::move(fn));
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      detach();
      s_ = o.s_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Delivers to every current receiver. Returns the value back when there is
  // no receiver; otherwise the number of receivers.
  std::optional<T> send(T value, size_t* receivers = nullptr) {
    return send_shared(std::make_shared<const T>(std::move(value)), receivers);
  }

  std::optional<T> send_shared(std::shared_ptr<const T> value, size_t* receivers = nullptr) {
    std::unique_lock lock(s_->mu);
    if (s_->receivers == 0) return std::optional<T>(*value);
    if (receivers) *receivers = s_->receivers;
    auto old = s_->push_locked(std::move(value));
    s_->wake_all(lock);
    return std::nullopt;
  }

  // As send_shared, without handing a copy back: false (nothing stored) when
  // there is no receiver.
  bool try_send_shared(const std::shared_ptr<const T>& value, size_t* receivers = nullptr) const {
    std::unique_lock lock(s_->mu);
    if (s_->receivers == 0) return false;
    if (receivers) *receivers = s_->receivers;
    auto old = s_->push_locked(value);
    s_->wake_all(lock);
    return true;
  }

  // A new receiver placed at the channel's current end.
  Receiver<T> subscribe() const { return Receiver<T>(s_); }

  size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) { attach(); }
  void attach() {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    auto s = std::move(s_);  // keeps the state alive past the unlock
    std::unique_lock lock(s->mu);
    if (--s->senders == 0) s->wake_all(lock);
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      detach();
      pos_ = std::move(o.pos_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { detach(); }

  // A new receiver at the channel's current end (not at this one's position).
  Receiver resubscribe() const { return Receiver(pos_->shared); }

  RecvResult<T> try_recv() { return pos_->try_recv(); }

  // Waits until a value, a lag or the close.
  RecvResult<T> recv() {
    if (pos_->has_batch()) return pos_->take_batched();
    auto& s = *pos_->shared;
    std::unique_lock lock(s.mu);
    bool spun = false;
    for (;;) {
      auto r = pos_->try_recv_locked();
      if (r.status != RecvStatus::Empty) return r;
      if (!spun) {
        spun = true;
        lock.unlock();
        const bool more = pos_->spin_for_next();
        lock.lock();
        if (more) continue;
      }
      ++s.sleepers;
      s.cv.wait(lock);
      --s.sleepers;
    }
  }

  // As recv(), giving up (Empty) after `timeout`.
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (pos_->has_batch()) return pos_->take_batched();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto& s = *pos_->shared;
    std::unique_lock lock(s.mu);
    bool spun = false;
    for (;;) {
      auto r = pos_->try_recv_locked();
      if (r.status != RecvStatus::Empty) return r;
      if (!spun) {
        spun = true;
        lock.unlock();
        const bool more = pos_->spin_for_next();
        lock.lock();
        if (more) continue;
      }
      ++s.sleepers;
      const auto st = s.cv.wait_until(lock, deadline);
      --s.sleepers;
      if (st == std::cv_status::timeout) return pos_->try_recv_locked();
    }
  }

  // The shared position, for asynchronous waits (broadcast_asio.hpp).
  const std::shared_ptr<detail::Position<T>>& position() const { return pos_; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : pos_(std::make_shared<detail::Position<T>>()) {
    std::lock_guard lock(s->mu);
    ++s->receivers;
    pos_->next = s->tail;
    pos_->shared = std::move(s);
  }
  void detach() {
    if (!pos_) return;
    auto pos = std::move(pos_);  // keeps the state alive past the unlock
    std::lock_guard lock(pos->shared->mu);
    --pos->shared->receivers;
  }
  std::shared_ptr<detail::Position<T>> pos_;
};

// A channel with room for `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace orv_events::broadcast
