#pragma once
// Access to a value under a held lock, and a shared value behind a read-write
// lock that hands out such access.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orv_util {

// The value, reachable while the lock is held; the lock goes with the guard.
template <class T, class Lock>
class Guarded {
 public:
  Guarded(T& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
  Lock lock_;
};

// A shared handle to one value under a read-write lock; copies share it.
template <class T>
class Locked {
 public:
  using value_type = T;
  using ReadGuard = Guarded<const T, std::shared_lock<std::shared_mutex>>;
  using WriteGuard = Guarded<T, std::unique_lock<std::shared_mutex>>;

  Locked() : s_(std::make_shared<State>()) {}
  ReadGuard read() const { return ReadGuard(s_->value, std::shared_lock(s_->mu)); }
  WriteGuard write() const { return WriteGuard(s_->value, std::unique_lock(s_->mu)); }

 private:
  struct State {
    std::shared_mutex mu;
    T value;
  };
  std::shared_ptr<State> s_;
};

}  // namespace orv_util
