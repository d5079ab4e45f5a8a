#pragma once
// A hash map split into shards, each behind its own std::shared_mutex.
//
//   orv_util::ConcurrentMap<std::uint8_t, std::shared_ptr<Device>> devices;
//   auto id = devices.insert_first_free(1, 254, [&](std::uint8_t id) { return make(id); });
//   if (auto d = devices.get(*id)) (*d)->tick();       // read guard: shard locked shared
//   if (auto d = devices.get_mut(*id)) *d = other;     // write guard: shard locked exclusive
//
// Lookups return a guard that holds the shard lock for as long as it lives.
// While a guard is alive, do not call the same map again (the shared mutexes
// are not recursive, so any call that reaches the guard's shard deadlocks) and
// do not take any other registry's or user's lock: copy what you need (for
// example the shared_ptr) and drop the guard first.

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orv_util {

template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 16>
class ConcurrentMap {
  static_assert(Shards > 0);

 public:
  // Shared access to one value; the shard stays read-locked until destruction.
  class ReadGuard {
   public:
    const K& key() const { return *key_; }
    const V& operator*() const { return *value_; }
    const V* operator->() const { return value_; }

   private:
    friend class ConcurrentMap;
    ReadGuard(std::shared_lock<std::shared_mutex> l, const K* k, const V* v)
        : lock_(std::move(l)), key_(k), value_(v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const K* key_;
    const V* value_;
  };

  // Exclusive access to one value; the shard stays write-locked until destruction.
  class WriteGuard {
   public:
    const K& key() const { return *key_; }
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }

   private:
    friend class ConcurrentMap;
    WriteGuard(std::unique_lock<std::shared_mutex> l, const K* k, V* v) : lock_(std::move(l)), key_(k), value_(v) {}
    std::unique_lock<std::shared_mutex> lock_;
    const K* key_;
    V* value_;
  };

  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  std::optional<ReadGuard> get(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock l(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return ReadGuard(std::move(l), &it->first, &it->second);
  }

  std::optional<WriteGuard> get_mut(const K& k) {
    Shard& s = shard(k);
    std::unique_lock l(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return WriteGuard(std::move(l), &it->first, &it->second);
  }

  // The value under k, inserting make() first when there is none.
  template <class F>
  WriteGuard get_or_insert(const K& k, F&& make) {
    Shard& s = shard(k);
    std::unique_lock l(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) it = s.map.emplace(k, std::forward<F>(make)()).first;
    return WriteGuard(std::move(l), &it->first, &it->second);
  }

  bool contains(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock l(s.mutex);
    return s.map.count(k) != 0;
  }

  // Inserts or replaces; returns the replaced value.
  std::optional<V> insert(K k, V v) {
    Shard& s = shard(k);
    std::unique_lock l(s.mutex);
    auto [it, added] = s.map.try_emplace(std::move(k), std::move(v));
    if (added) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(v);
    return old;
  }

  // Inserts only when k is free; false when it is taken.
  bool try_insert(K k, V v) {
    Shard& s = shard(k);
    std::unique_lock l(s.mutex);
    return s.map.try_emplace(std::move(k), std::move(v)).second;
  }

  std::optional<V> remove(const K& k) {
    Shard& s = shard(k);
    std::unique_lock l(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    if constexpr (std::integral<K>) lower_hint(k);
    return old;
  }

  // Removes the entry under k when pred(value) holds, as one step.
  template <class P>
  std::optional<V> remove_if(const K& k, P&& pred) {
    Shard& s = shard(k);
    std::unique_lock l(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end() || !pred(std::as_const(it->second))) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    if constexpr (std::integral<K>) lower_hint(k);
    return old;
  }

  void clear() {
    auto locks = lock_all();
    for (auto& s : shards_) s.map.clear();
    if constexpr (std::integral<K>) hint_.store(std::numeric_limits<K>::min(), std::memory_order_relaxed);
  }

  // Entry count; under concurrent changes only a momentary estimate.
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock l(s.mutex);
      n += s.map.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

  // Copies of all entries, taken one shard at a time (each shard consistent).
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (const auto& s : shards_) {
      std::shared_lock l(s.mutex);
      out.insert(out.end(), s.map.begin(), s.map.end());
    }
    return out;
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    for (const auto& s : shards_) {
      std::shared_lock l(s.mutex);
      for (const auto& e : s.map) out.push_back(e.first);
    }
    return out;
  }

  // Calls f(key, value) for every entry with its shard read-locked; the same
  // rules as for a guard hold inside f.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : shards_) {
      std::shared_lock l(s.mutex);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  // Calls f(key, value) for every entry with its shard write-locked; the same
  // rules as for a guard hold inside f.
  template <class F>
  void for_each_mut(F&& f) {
    for (auto& s : shards_) {
      std::unique_lock l(s.mutex);
      for (auto& [k, v] : s.map) f(k, v);
    }
  }

  // Takes the smallest free key in [lo, hi] and inserts make(key) under it, as
  // one step (all shards are locked, in index order). nullopt when the range
  // is full. Repeated calls over the same lo cost O(1) amortized: the search
  // starts at a hint below which every key is known to be taken.
  template <class F>
  requires std::integral<K> std::optional<K> insert_first_free(K lo, K hi, F&& make) {
    if (lo > hi) return std::nullopt;
    auto locks = lock_all();
    K start = lo;
    if (hint_lo_ == lo) start = std::max(lo, hint_.load(std::memory_order_relaxed));
    if (start > hi) return std::nullopt;
    for (K k = start;; ++k) {
      Shard& s = shard(k);
      if (!s.map.count(k)) {
        s.map.emplace(k, std::forward<F>(make)(k));
        hint_lo_ = lo;
        hint_.store(k == std::numeric_limits<K>::max() ? k : static_cast<K>(k + 1), std::memory_order_relaxed);
        return k;
      }
      if (k == hi) break;
    }
    hint_lo_ = lo;
    hint_.store(hi == std::numeric_limits<K>::max() ? hi : static_cast<K>(hi + 1), std::memory_order_relaxed);
    return std::nullopt;
  }

  // Takes the smallest k with k .. k+n-1 all free and inside [lo, hi], and
  // inserts make(k + i, i) under k + i for i = 0 .. n-1, as one step (all
  // shards locked). nullopt when there is no such run.
  template <class F>
  requires std::integral<K> std::optional<K> insert_first_free_run(K lo, K hi, std::size_t n, F&& make) {
    if (n == 0 || lo > hi) return std::nullopt;
    using W = long long;
    const W last = static_cast<W>(hi) - static_cast<W>(n) + 1;
    auto locks = lock_all();
    W k = static_cast<W>(lo);
    if (hint_lo_ == lo) k = std::max(k, static_cast<W>(hint_.load(std::memory_order_relaxed)));
    while (k <= last) {
      W taken = -1;
      for (W j = k; j < k + static_cast<W>(n); ++j)
        if (shard(static_cast<K>(j)).map.count(static_cast<K>(j))) taken = j;
      if (taken < 0) {
        for (std::size_t i = 0; i < n; ++i) {
          const K key = static_cast<K>(k + static_cast<W>(i));
          shard(key).map.emplace(key, make(key, i));
        }
        return static_cast<K>(k);
      }
      k = taken + 1;
    }
    return std::nullopt;
  }

  class Locked;
  // Runs f(Locked&) with every shard write-locked, so lookups and changes over
  // several keys happen as one step. The guard rules hold inside f.
  template <class F>
  decltype(auto) locked(F&& f) {
    auto locks = lock_all();
    Locked view(*this);
    return std::forward<F>(f)(view);
  }

  // The map seen from inside locked().
  class Locked {
   public:
    explicit Locked(ConcurrentMap& m) : m_(m) {}
    V* find(const K& k) {
      auto& map = m_.shard(k).map;
      auto it = map.find(k);
      return it == map.end() ? nullptr : &it->second;
    }
    bool contains(const K& k) const { return m_.shard(k).map.count(k) != 0; }
    // Inserts or replaces; returns the replaced value.
    std::optional<V> insert(K k, V v) {
      auto& map = m_.shard(k).map;
      auto [it, added] = map.try_emplace(k, std::move(v));
      if (added) return std::nullopt;
      std::optional<V> old(std::move(it->second));
      it->second = std::move(v);
      return old;
    }
    std::optional<V> remove(const K& k) {
      auto& map = m_.shard(k).map;
      auto it = map.find(k);
      if (it == map.end()) return std::nullopt;
      std::optional<V> old(std::move(it->second));
      map.erase(it);
      if constexpr (std::integral<K>) m_.lower_hint(k);
      return old;
    }

   private:
    ConcurrentMap& m_;
  };

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash> map;
  };

  Shard& shard(const K& k) { return shards_[Hash{}(k) % Shards]; }
  const Shard& shard(const K& k) const { return shards_[Hash{}(k) % Shards]; }

  std::array<std::unique_lock<std::shared_mutex>, Shards> lock_all() {
    std::array<std::unique_lock<std::shared_mutex>, Shards> locks;
    for (std::size_t i = 0; i < Shards; ++i) locks[i] = std::unique_lock(shards_[i].mutex);
    return locks;
  }

  // Called with k's shard locked, so insert_first_free (holding all shards)
  // never races with it; removes of other shards race only with each other.
  void lower_hint(K k) {
    K cur = hint_.load(std::memory_order_relaxed);
    while (k < cur && !hint_.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {}
  }

  Shard shards_[Shards];
  // Every key in [hint_lo_, hint_) is taken (insert_first_free's search start).
  struct Empty {};
  [[no_unique_address]] std::conditional_t<std::integral<K>, K, Empty> hint_lo_{};
  std::conditional_t<std::integral<K>, std::atomic<K>, Empty> hint_{};
};

}  // namespace orv_util
