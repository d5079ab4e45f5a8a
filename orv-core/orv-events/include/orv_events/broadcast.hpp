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
// Receivers read the ring without the channel lock: each slot carries the
// sequence number of the value it holds, so a receiver finds its next value
// or learns it was overwritten (a lag). Senders take the lock only among
// themselves, and wake receivers only when some are waiting. A receiver may
// wait for some kinds of value only (Receiver::wake_for): values of other
// kinds then wake nobody, yet it still receives them, in order.
//
// A receiver that must not miss what it serves paces the publishers that
// can wait (Receiver::pace_publishers): such a publisher asks for room
// (Sender::has_room, async_wait_room in broadcast_asio.hpp) and waits while a
// pacing receiver is three quarters of the ring behind. Publishers that never
// wait keep the last quarter. Receiver::serve does both for a receiver that
// serves some kinds: woken for them only, and pacing.
//
// Dropping a receiver ends its pending asynchronous waits with Closed.
//
// Asynchronous waiting on an Asio executor: see broadcast_asio.hpp.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

constexpr uint64_t kAllKinds = ~uint64_t{0};

// The kinds of a value as bits: a value with kind() (an enumeration) is of
// that one kind; any other value is of every kind.
template <class T>
uint64_t kind_bits(const T& v) {
  if constexpr (requires { v.kind(); })
    return uint64_t{1} << (static_cast<uint64_t>(v.kind()) % 64);
  else
    return kAllKinds;
}

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One ring entry. The lock guards `value` only for the instant of a pointer
// swap (sender) or a reference-count increment (receiver).
template <class T>
struct alignas(64) Slot {
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

  std::atomic<bool> locked{false};
  uint64_t seq = kNone;  // sequence number of `value`; guarded by `locked`
  std::shared_ptr<const T> value;

  void lock() {
    for (int spins = 0;; ++spins) {
      if (!locked.exchange(true, std::memory_order_acquire)) return;
      while (locked.load(std::memory_order_relaxed)) {
        if (spins < 64) {
          cpu_relax();
        } else {
          std::this_thread::yield();  // the holder was preempted
        }
      }
    }
  }
  void unlock() { locked.store(false, std::memory_order_release); }
};

// A registered asynchronous wait. notify() is called once, from whichever
// thread finds the receiver ready (usually a sender's): it may only hand the
// completion over to the waiter's own executor, never run or destroy it there.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void notify() = 0;
};

// A waiter that calls a function: the function must only post to a loop that
// outlives it and hold nothing but weak references.
template <class F>
struct FunctionWaiter final : Waiter {
  explicit FunctionWaiter(F f) : fn(std::move(f)) {}
  void notify() override { fn(); }
  F fn;
};

// A pending asynchronous wait: the kinds that end it, the receiver's
// position when it was registered and the position it belongs to.
struct PendingWait {
  std::shared_ptr<Waiter> waiter;
  uint64_t kinds = kAllKinds;
  uint64_t next = 0;
  const void* owner = nullptr;
};

template <class T>
struct Shared {
  explicit Shared(size_t cap) : capacity(cap), slots(new Slot<T>[cap]) {}

  const size_t capacity;
  std::unique_ptr<Slot<T>[]> slots;

  // Sequence number of the next value; every value below it is in its slot.
  alignas(64) std::atomic<uint64_t> tail{0};
  std::atomic<size_t> senders{0};
  std::atomic<size_t> receivers{0};

  // Serialises senders (and receiver counts against sends); receivers never
  // take it to read.
  alignas(64) std::mutex send_mu;

  // Blocked receivers and pending asynchronous waits. `waiting` counts both
  // and is read by senders without `wait_mu`.
  alignas(64) std::atomic<size_t> waiting{0};
  std::mutex wait_mu;
  std::condition_variable cv;
  size_t sleepers = 0;               // guarded by wait_mu
  std::vector<PendingWait> waiters;  // guarded by wait_mu

  // The read positions of the pacing receivers and the publishers waiting
  // for room, both guarded by pace_mu; `room_waiting` counts the latter and
  // is read by receivers without the lock.
  alignas(64) std::mutex pace_mu;
  std::vector<const std::atomic<uint64_t>*> paced;
  std::atomic<size_t> paced_count{0};
  std::vector<std::shared_ptr<Waiter>> room_waiters;
  std::atomic<size_t> room_waiting{0};

  // How far behind a pacing receiver may fall before waiting publishers wait.
  uint64_t room_limit() const { return std::max<uint64_t>(1, capacity - capacity / 4); }

  bool room_locked() const {
    const uint64_t end = tail.load(std::memory_order_seq_cst);
    for (const auto* p : paced)
      if (end - std::min(end, p->load(std::memory_order_seq_cst)) >= room_limit()) return false;
    return true;
  }

  bool has_room() {
    if (paced_count.load(std::memory_order_acquire) == 0) return true;
    std::lock_guard lock(pace_mu);
    return room_locked();
  }

  // Notifies `w` once there is room: at once when there is, else when a
  // pacing receiver catches up or leaves.
  void on_room(std::shared_ptr<Waiter> w) {
    std::unique_lock lock(pace_mu);
    room_waiting.fetch_add(1, std::memory_order_seq_cst);
    if (room_locked()) {
      room_waiting.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      w->notify();
      return;
    }
    room_waiters.push_back(std::move(w));
  }

  bool cancel_room(const Waiter* w) {
    std::shared_ptr<Waiter> gone;  // released outside the lock
    std::lock_guard lock(pace_mu);
    for (auto it = room_waiters.begin(); it != room_waiters.end(); ++it) {
      if (it->get() != w) continue;
      gone = std::move(*it);
      room_waiters.erase(it);
      room_waiting.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    return false;
  }

  void wake_room() {
    std::vector<std::shared_ptr<Waiter>> due;
    {
      std::lock_guard lock(pace_mu);
      if (room_waiters.empty() || !room_locked()) return;
      due.swap(room_waiters);
      room_waiting.fetch_sub(due.size(), std::memory_order_relaxed);
    }
    for (auto& w : due) w->notify();
  }

  void pace(const std::atomic<uint64_t>* progress, bool on) {
    {
      std::lock_guard lock(pace_mu);
      auto it = std::find(paced.begin(), paced.end(), progress);
      if (on && it == paced.end()) paced.push_back(progress);
      if (!on && it != paced.end()) paced.erase(it);
      paced_count.store(paced.size(), std::memory_order_release);
    }
    if (!on) wake_room();
  }

  // Stores `value` at the end; called with send_mu held. The overwritten
  // value is handed back so it is released outside every lock.
  std::shared_ptr<const T> push(std::shared_ptr<const T> value) {
    const uint64_t t = tail.load(std::memory_order_relaxed);
    auto& slot = slots[t % capacity];
    slot.lock();
    slot.seq = t;
    value.swap(slot.value);
    slot.unlock();
    // Sequentially consistent against the waiters' registration below.
    tail.store(t + 1, std::memory_order_seq_cst);
    return value;
  }

  // Wakes blocked waiters, and the asynchronous ones waiting for one of
  // `kinds`, half the ring behind, or (at the close) all.
  void wake(uint64_t kinds = kAllKinds) {
    if (waiting.load(std::memory_order_seq_cst) == 0) return;
    std::vector<std::shared_ptr<Waiter>> due;
    std::unique_lock lock(wait_mu);
    if (senders.load(std::memory_order_relaxed) == 0) kinds = kAllKinds;
    const uint64_t end = tail.load(std::memory_order_relaxed);
    const uint64_t behind = std::max<uint64_t>(1, capacity / 2);
    size_t kept = 0;
    for (size_t i = 0; i < waiters.size(); ++i) {
      auto& p = waiters[i];
      if ((p.kinds & kinds) != 0 || end - p.next >= behind) {
        due.push_back(std::move(p.waiter));
      } else if (kept++ != i) {
        waiters[kept - 1] = std::move(p);
      }
    }
    waiters.resize(kept);
    waiting.fetch_sub(due.size(), std::memory_order_relaxed);
    const bool sleeping = sleepers != 0;
    lock.unlock();
    if (sleeping) cv.notify_all();
    for (auto& waiter : due) waiter->notify();
  }

  // Something for a receiver at `next`: a value, a lag or the close.
  bool ready(uint64_t next) const {
    return senders.load(std::memory_order_seq_cst) == 0 || tail.load(std::memory_order_seq_cst) != next;
  }
};

// The wake-ups the calling thread holds back for one channel (HoldWakes).
template <class T>
struct HeldWakes {
  const Shared<T>* shared = nullptr;
  size_t every = 1;    // wake once per this many values
  size_t held = 0;     // values sent since the last wake
  uint64_t kinds = 0;  // their kinds
};

template <class T>
HeldWakes<T>*& held_wakes() {
  thread_local HeldWakes<T>* h = nullptr;
  return h;
}

// True when the calling thread holds back this send's wake-up; otherwise
// `kinds` becomes those of every value the wake-up is for.
template <class T>
bool hold_wake(const Shared<T>& s, uint64_t& kinds) {
  auto* h = held_wakes<T>();
  if (!h || h->shared != &s) return false;
  h->kinds |= kinds;
  if (++h->held < h->every) return true;
  kinds = h->kinds;
  h->held = 0;
  h->kinds = 0;
  return false;
}

// A receiver's position, shared with its pending asynchronous waits.
template <class T>
struct Position {
  std::shared_ptr<Shared<T>> shared;
  uint64_t next = 0;
  uint64_t known_tail = 0;            // the channel's end when last looked at
  uint64_t wake_kinds = kAllKinds;    // the kinds that end an asynchronous wait
  bool after_sender = false;          // a wait's completion may follow the sender's handler
  std::atomic<bool> dropped{false};   // its receiver is gone: only Closed is left
  bool paced = false;                 // publishers that wait for room wait for this receiver
  std::atomic<uint64_t> progress{0};  // `next`, for the publishers, while paced

  // After `next` moved on: waiting publishers may go on.
  void moved() {
    if (!paced) return;
    progress.store(next, std::memory_order_seq_cst);
    if (shared->room_waiting.load(std::memory_order_seq_cst) != 0) shared->wake_room();
  }

  RecvResult<T> lagged_to(uint64_t tail) {
    const uint64_t oldest = tail > shared->capacity ? tail - shared->capacity : 0;
    RecvResult<T> r;
    r.status = RecvStatus::Lagged;
    r.missed = oldest - next;
    next = oldest;
    moved();
    return r;
  }

  RecvResult<T> try_recv() {
    auto& s = *shared;
    if (dropped.load(std::memory_order_acquire)) return {RecvStatus::Closed, nullptr, 0};
    if (next == known_tail) {
      known_tail = s.tail.load(std::memory_order_acquire);
      if (next == known_tail) {
        // Senders are counted down after their last value is published.
        if (s.senders.load(std::memory_order_acquire) != 0) return {};
        known_tail = s.tail.load(std::memory_order_acquire);
        if (next == known_tail) return {RecvStatus::Closed, nullptr, 0};
      }
      if (known_tail - next > s.capacity) return lagged_to(known_tail);
    }
    // A stale `known_tail` is fine: an overwritten slot shows a later number.
    auto& slot = s.slots[next % s.capacity];
    RecvResult<T> r;
    slot.lock();
    const uint64_t seq = slot.seq;
    if (seq == next) r.value = slot.value;
    slot.unlock();
    if (seq != next) {
      known_tail = s.tail.load(std::memory_order_acquire);
      return lagged_to(known_tail);
    }
    r.status = RecvStatus::Ok;
    ++next;
    moved();
    return r;
  }

  // A short spin (a microsecond or two) for the next value before a blocking
  // wait: a busy stream then needs no wake-up per value.
  bool spin_for_next() const {
    for (int i = 0; i < 256; ++i) {
      if (shared->tail.load(std::memory_order_acquire) != next) return true;
      cpu_relax();
    }
    return false;
  }

  // Blocks until something is ready or `deadline` (if any) passes.
  template <class Deadline>
  void wait(const Deadline* deadline) {
    auto& s = *shared;
    std::unique_lock lock(s.wait_mu);
    ++s.sleepers;
    s.waiting.fetch_add(1, std::memory_order_seq_cst);
    while (!s.ready(next)) {
      if (!deadline) {
        s.cv.wait(lock);
      } else if (s.cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
        break;
      }
    }
    // A sender that took the waiters list subtracted only the async entries.
    s.waiting.fetch_sub(1, std::memory_order_relaxed);
    --s.sleepers;
  }

  // Notifies `w` once when a value is pending or the channel is closed: at
  // once when that is already so, else from the thread that sends or closes.
  void on_ready(std::shared_ptr<Waiter> w) {
    auto& s = *shared;
    std::unique_lock lock(s.wait_mu);
    s.waiting.fetch_add(1, std::memory_order_seq_cst);
    if (dropped.load(std::memory_order_relaxed) || s.ready(next)) {
      s.waiting.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      w->notify();
      return;
    }
    s.waiters.push_back({std::move(w), wake_kinds, next, this});
  }

  // The receiver is dropped: its pending waits end now, each finding Closed.
  void drop() {
    auto& s = *shared;
    std::vector<std::shared_ptr<Waiter>> due;
    {
      std::lock_guard lock(s.wait_mu);
      dropped.store(true, std::memory_order_release);
      std::erase_if(s.waiters, [&](PendingWait& p) {
        if (p.owner != this) return false;
        due.push_back(std::move(p.waiter));
        return true;
      });
      s.waiting.fetch_sub(due.size(), std::memory_order_relaxed);
    }
    for (auto& waiter : due) waiter->notify();
  }

  template <class F>
  requires std::invocable<F&>
  void on_ready(F fn) { on_ready(std::make_shared<FunctionWaiter<F>>(std::move(fn))); }

  // Withdraws a waiter not notified yet; false when it was already taken.
  bool cancel(const Waiter* w) {
    auto& s = *shared;
    std::shared_ptr<Waiter> gone;  // released outside the lock
    std::lock_guard lock(s.wait_mu);
    for (auto it = s.waiters.begin(); it != s.waiters.end(); ++it) {
      if (it->waiter.get() != w) continue;
      gone = std::move(it->waiter);
      s.waiters.erase(it);
      s.waiting.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    return false;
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
  std::optional<T> send(T value, size_t* receivers = nullptr) const {
    return send_shared(std::make_shared<const T>(std::move(value)), receivers);
  }

  std::optional<T> send_shared(std::shared_ptr<const T> value, size_t* receivers = nullptr) const {
    if (!try_send_shared(value, receivers)) return std::optional<T>(*value);
    return std::nullopt;
  }

  // As send_shared, without handing a copy back: false (nothing stored) when
  // there is no receiver.
  bool try_send_shared(std::shared_ptr<const T> value, size_t* receivers = nullptr) const {
    auto& s = *s_;
    uint64_t kinds = broadcast::kind_bits(*value);
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(s.send_mu);
      const size_t n = s.receivers.load(std::memory_order_relaxed);
      if (n == 0) return false;
      if (receivers) *receivers = n;
      old = s.push(std::move(value));
    }
    if (!detail::hold_wake(s, kinds)) s.wake(kinds);
    return true;
  }

  // A new receiver placed at the channel's current end.
  Receiver<T> subscribe() const { return Receiver<T>(s_); }

  // False while a pacing receiver is three quarters of the ring behind: a
  // publisher that can wait waits then (async_wait_room).
  bool has_room() const { return s_->has_room(); }

  // The channel, for asynchronous waits for room (broadcast_asio.hpp).
  const std::shared_ptr<detail::Shared<T>>& shared() const { return s_; }

  size_t receiver_count() const { return s_->receivers.load(std::memory_order_acquire); }

 private:
  friend class Receiver<T>;
  template <class U>
  friend class HoldWakes;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) { attach(); }
  void attach() { s_->senders.fetch_add(1, std::memory_order_relaxed); }
  void detach() {
    if (!s_) return;
    auto s = std::move(s_);
    if (s->senders.fetch_sub(1, std::memory_order_seq_cst) == 1) s->wake();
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

  // Asynchronous waits end only for values of these kinds (bits as
  // kind_bits gives them), when this receiver falls half the ring behind, or
  // at the close; the values of other kinds are still received, in order.
  // Blocking waits end for every value.
  void wake_for(uint64_t kinds) { pos_->wake_kinds = kinds; }

  // An asynchronous wait woken by a send from a thread of the wait's own
  // execution context completes there once the sender's handler returns,
  // without waking another thread; the wait's strand stays free for other
  // work until then. Only for receivers whose publishers never block on a
  // thread of that context after sending.
  void wake_after_sender(bool on) { pos_->after_sender = on; }

  // While on, publishers that wait for room wait for this receiver to be
  // less than three quarters of the ring behind: it then misses nothing
  // they send. Only for a receiver that keeps reading (an asynchronous one
  // is woken by half a ring of values, wake_for) and never waits for room
  // itself before reading on.
  void pace_publishers(bool on) {
    pos_->progress.store(pos_->next, std::memory_order_seq_cst);
    pos_->paced = on;
    pos_->shared->pace(&pos_->progress, on);
  }

  // A receiver that serves what publishers send it: woken only for the kinds
  // it serves (wake_for) and pacing the publishers that can wait
  // (pace_publishers), so a burst of them never passes it by a ring.
  void serve(uint64_t kinds) {
    wake_for(kinds);
    pace_publishers(true);
  }

  // The send number of the value this receiver takes next (values are
  // numbered from 0 in send order): where it stands against another receiver
  // of the channel.
  uint64_t next_index() const { return pos_->next; }

  // Waits until a value, a lag or the close.
  RecvResult<T> recv() {
    for (bool spun = false;; spun = true) {
      auto r = pos_->try_recv();
      if (r.status != RecvStatus::Empty) return r;
      if (!spun && pos_->spin_for_next()) continue;
      pos_->template wait<std::chrono::steady_clock::time_point>(nullptr);
    }
  }

  // As recv(), giving up (Empty) after `timeout`.
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    auto r = pos_->try_recv();
    if (r.status != RecvStatus::Empty) return r;
    if (pos_->spin_for_next()) {
      r = pos_->try_recv();
      if (r.status != RecvStatus::Empty) return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pos_->wait(&deadline);
      r = pos_->try_recv();
      if (r.status != RecvStatus::Empty || std::chrono::steady_clock::now() >= deadline) return r;
    }
  }

  // The shared position, for asynchronous waits (broadcast_asio.hpp).
  const std::shared_ptr<detail::Position<T>>& position() const { return pos_; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : pos_(std::make_shared<detail::Position<T>>()) {
    std::lock_guard lock(s->send_mu);
    s->receivers.fetch_add(1, std::memory_order_relaxed);
    pos_->next = pos_->known_tail = s->tail.load(std::memory_order_relaxed);
    pos_->shared = std::move(s);
  }
  void detach() {
    if (!pos_) return;
    auto pos = std::move(pos_);  // keeps the state alive past the unlock
    if (pos->paced) pos->shared->pace(&pos->progress, false);
    {
      std::lock_guard lock(pos->shared->send_mu);
      pos->shared->receivers.fetch_sub(1, std::memory_order_relaxed);
    }
    pos->drop();
  }
  std::shared_ptr<detail::Position<T>> pos_;
};

// While it lives, sends from this thread on the sender's channel (through
// any handle) wake waiting receivers once per quarter of the capacity and
// once at the end, instead of after every value: for a burst of values that
// no receiver needs one by one. Receivers that are not waiting see each value
// at once as before. The scope must not span a suspension, since it belongs
// to the thread that opened it.
//
//   { HoldWakes hold(tx); for (auto& v : burst) tx.send(v); }  // one wake-up
template <class T>
class HoldWakes {
 public:
  explicit HoldWakes(const Sender<T>& tx) : shared_(tx.s_), outer_(detail::held_wakes<T>()) {
    held_.shared = shared_.get();
    held_.every = std::max<size_t>(1, shared_->capacity / 4);
    detail::held_wakes<T>() = &held_;
  }
  ~HoldWakes() {
    detail::held_wakes<T>() = outer_;
    if (held_.held != 0) shared_->wake(held_.kinds);
  }
  HoldWakes(const HoldWakes&) = delete;
  HoldWakes& operator=(const HoldWakes&) = delete;

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
  detail::HeldWakes<T>* outer_;
  detail::HeldWakes<T> held_;
};

// A channel with room for `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace orv_events::broadcast
