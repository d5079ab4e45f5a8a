#pragma once
// The one admission rule of the shared pools (open connections, sessions,
// password checks, queued work): places held by principals of one or two
// levels (an account, then a sign-in of it; a user, then a process of it).
//
// At the pool's cap, or at an outer principal's own cap:
// - a principal that holds nothing gets a place from one holding more than
//   one, and from one holding a single place unless it was itself refused
//   or gave way after that one (of those holding as many, the one refused or
//   given way last gives way, the newcomer among them): arrivals that keep
//   being refused do not push out those that wait, and a principal's chance
//   does not fall because it was served before;
// - the place comes from the principal holding most (of those holding as
//   many, the one refused or given way last, then the one whose holder
//   ranks highest), within it from its inner principal holding most, and
//   there from its holder of highest rank. The pool says what a rank is
//   (the newest holder, the idlest); a holder ranked kKept is never taken
//   (work that runs, a run's own connection);
// - a principal that holds some gets a place from another only while it
//   holds at least two fewer, so that while some wait none holds more than
//   its share (the cap over the principals holding or waiting); otherwise
//   the place comes from its own holders, the newcomer among them: when the
//   newcomer ranks highest it is refused;
// - an inner principal at its own cap (`per_inner`) is refused.
// Holders admitted as waiting take turns: first the principal running
// fewest, then the one whose last turn is oldest (remembered while it holds
// nothing; one never served counts from its arrival), so that principals
// that come and go, as a flood from many addresses does, take turns with
// those served long ago going first; within a principal, in order of
// admission. A holder removed before its turn (its client went) never has
// one.
//
// Not thread-safe: the pool built on it locks it. Ranks are atomics that
// their holders set without that lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orv_app_lib::server::admission {

inline constexpr std::int64_t kKept = std::numeric_limits<std::int64_t>::min();
inline constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Who holds a place. `inner` is empty in a pool of one level.
struct Principal {
  // Not an aggregate: GCC 12 destroys an aggregate temporary twice when it
  // is an argument in a co_await expression.
  Principal() = default;
  Principal(std::string o, std::string i) : outer(std::move(o)), inner(std::move(i)) {}
  std::string outer;
  std::string inner;
  bool operator==(const Principal&) const = default;
};

class Shares;

// One place. A pool keeps what it needs beside it in a type of its own.
class Holder {
 public:
  virtual ~Holder() = default;
  // The higher, the sooner it gives its place; kKept: never.
  std::atomic<std::int64_t> rank{kKept};

  // Under the pool's lock.
  bool held() const { return held_; }
  bool waiting() const { return waiting_; }
  const Principal& principal() const { return principal_; }

 private:
  friend class Shares;
  Principal principal_;
  bool held_ = false;
  bool waiting_ = false;
  std::uint64_t admitted_ = 0;
  std::list<std::shared_ptr<Holder>>::iterator at_;
};

class Shares {
 public:
  struct Limits {
    std::size_t total = kUnlimited;
    // An outer principal's own cap, shared by its inner ones by the rule.
    std::size_t per_outer = kUnlimited;
    // An inner principal's own cap: past it, refused.
    std::size_t per_inner = kUnlimited;
  };
  explicit Shares(Limits limits);
  ~Shares() { clear(); }
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  struct Decision {
    bool admitted = false;
    // The holder whose place it took, no longer held: its pool ends it.
    std::shared_ptr<Holder> taken;
  };
  // A place for `h` (its rank set: the newcomer's own) as `p`, by the rule.
  // A waiting holder is in the turns until next() gives it its turn. With
  // `above_newcomer`, no holder ranked at or below the newcomer is taken,
  // whoever holds it.
  Decision admit(std::shared_ptr<Holder> h, Principal p, bool waiting = false, bool above_newcomer = false);
  // Gives the place back; nothing when it is not held.
  void remove(Holder& h);
  // Files a held holder under another principal; no cap applies.
  void move(Holder& h, Principal p);
  // The waiting holder whose turn it is, no longer waiting; none when none waits.
  std::shared_ptr<Holder> next();
  // Every place given back at once; the holders are let go.
  void clear();

  std::size_t held() const { return held_; }
  std::size_t held(std::string_view outer) const;
  std::size_t held(const Principal& p) const;
  // The outer principals holding places.
  std::vector<std::string> outers() const;
  const Limits& limits() const { return limits_; }

 private:
  struct Inner {
    std::list<std::shared_ptr<Holder>> holders;  // in order of admission
    std::size_t waiting = 0;
    std::uint64_t turn = 0;
  };
  struct Outer {
    std::map<std::string, Inner, std::less<>> inner;
    std::size_t held = 0;
    std::size_t waiting = 0;
    std::uint64_t turn = 0;
  };
  // When a principal was last refused or gave way, or had its turn, kept
  // while it comes and goes: the newer half and the older, for a bounded
  // memory.
  struct Memory {
    std::unordered_map<std::string, std::uint64_t> newer, older;
    void set(std::string key, std::uint64_t when);
    std::uint64_t get(const std::string& key) const;
  };
  struct Choice;

  std::uint64_t struck(const std::string& outer) const;
  std::uint64_t struck(const std::string& outer, const std::string& inner) const;
  void strike(const Principal& p, bool outer_too);
  Choice best_inner(const std::string& outer_key, const Outer& o, const std::string* besides) const;
  Choice best_outer(const std::string* besides) const;
  static bool takes(std::size_t held, std::uint64_t when, const Choice& from);
  void insert(std::shared_ptr<Holder> h, Principal p, bool waiting);

  Limits limits_;
  std::unordered_map<std::string, Outer> outers_;
  std::size_t held_ = 0;
  std::uint64_t clock_ = 0;  // counts admissions, turns and strikes
  Memory strikes_;
  Memory turns_;
};

}  // namespace orv_app_lib::server::admission
