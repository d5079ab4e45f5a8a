#pragma once
// What the three listeners share: opening the listening socket, the back-off
// after a failed accept and the cap on open connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orv_app_lib/server/admission.hpp"

namespace spdlog {
class logger;
}

namespace orv_app_lib::server::accept {

inline constexpr std::chrono::milliseconds kFirstBackoff{100};
inline constexpr std::chrono::milliseconds kMaxBackoff{1000};
inline constexpr std::size_t kMaxConnections = 256;

// Opens `a` on the first address of `host` (a literal address or a name)
// and `port` (a number) that binds, with reuse_address, close-on-exec (no
// recipe or relaunched server inherits it) and `backlog`. On failure `a` is
// closed and the last error returned.
boost::system::error_code listen(boost::asio::ip::tcp::acceptor& a, const std::string& host, const std::string& port,
                                 int backlog = boost::asio::socket_base::max_listen_connections);

// The accept failed for want of file descriptors (process or system limit)
// or kernel memory: retrying at once would fail the same way.
bool out_of_resources(const boost::system::error_code& ec);

// One listener's back-off: after a failed accept for lack of resources it
// pauses 100 ms, doubling to 1 s, until an accept succeeds; it warns at most
// once a second. Other errors retry at once. Thread-safe: the loops of one
// listener may share it.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  Backoff(std::string server, std::shared_ptr<spdlog::logger> log);

  // The pause to take after `ec` (zero when it is not a lack of resources),
  // logging the warning when a second has passed since the last one.
  std::chrono::milliseconds failed(const boost::system::error_code& ec, Clock::time_point now = Clock::now());
  void succeeded();
  // failed() then the pause on the caller's executor.
  boost::asio::awaitable<void> pause(const boost::system::error_code& ec);

 private:
  std::string server_;
  std::shared_ptr<spdlog::logger> log_;
  std::mutex mu_;
  std::chrono::milliseconds next_ = kFirstBackoff;
  bool warned_ = false;
  Clock::time_point last_warning_{};
};

// Open connections (or sessions) of one server, across its threads, admitted
// by the shared rule (admission.hpp) over the principals they name. A slot
// is taken for each; at the cap a new one takes the slot of a connection
// that may be closed (see Slot::waiting) where the rule says, the idlest of
// its principal (the one waiting longest for bytes) or its newest, as the
// cap is made; otherwise reserve() waits, without spinning, until a slot is
// free, and try_reserve() refuses.
class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
  struct Entry;

 public:
  enum class Order : std::uint8_t { Idlest, Newest };
  struct Limits {
    std::size_t total = kMaxConnections;
    std::size_t per_outer = admission::kUnlimited;
    std::size_t per_inner = admission::kUnlimited;
    Order order = Order::Idlest;
    // With Idlest: a connection that has waited less than this is not taken,
    // so a burst of new connections waits for places instead of closing each
    // other.
    std::chrono::milliseconds grace{0};
  };

  // Held by an open connection; destroying it frees the slot.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : cap_(std::move(o.cap_)), entry_(std::move(o.entry_)) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    explicit operator bool() const { return entry_ != nullptr; }

    // How this connection is closed for a newer one: `close` runs on `ex`,
    // and only while the connection waits. Without it (or after an empty
    // `close`) the connection is never closed for another.
    void closable(boost::asio::any_io_executor ex, std::function<void()> close);
    // The connection waits for bytes of its request (idle between requests,
    // in its headers or in its body), and may be closed for another from now
    // on; called again when some arrive, its wait starts over. False once it
    // was picked to be closed: end it.
    bool waiting();
    // Its handler runs or its reply is being written: it is not picked.
    // False as for waiting().
    bool busy();
    // Picked to be closed for another connection.
    bool taken() const;
    // Counted for `p` from now on, whatever the caps.
    void move_to(admission::Principal p);

   private:
    friend class ConnectionCap;
    Slot(std::shared_ptr<ConnectionCap> c, std::shared_ptr<Entry> e) : cap_(std::move(c)), entry_(std::move(e)) {}
    void release();
    std::shared_ptr<ConnectionCap> cap_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<ConnectionCap> make(Limits limits);
  static std::shared_ptr<ConnectionCap> make(std::size_t total = kMaxConnections) {
    return make(Limits{.total = total});
  }
  ~ConnectionCap();

  // A slot for a connection of `p`: by the rule, at once or in the place of
  // another, or else once a slot is free. A listener whose connections are
  // closable accepts first, then reserves.
  boost::asio::awaitable<Slot> reserve(admission::Principal p = {});
  // The same without waiting: an empty slot when the rule refuses it.
  Slot try_reserve(admission::Principal p);
  std::size_t open() const;
  std::size_t limit() const { return limits_.total; }
  // The outer principals holding slots.
  std::vector<std::string> outers() const;

 private:
  struct State;
  explicit ConnectionCap(Limits limits);
  // Under State::mu: the slot, with the entry whose place it took, if any.
  std::shared_ptr<Entry> admit_locked(admission::Principal p, std::shared_ptr<Entry>& taken);
  void close_taken(const std::shared_ptr<Entry>& e);
  std::int64_t rank_of(const Entry& e) const;
  void release(const std::shared_ptr<Entry>& e);
  void wake_one();
  Limits limits_;
  std::unique_ptr<State> st_;
};

}  // namespace orv_app_lib::server::accept
