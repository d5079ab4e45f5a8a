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
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// Open connections of one server, across its threads. A slot is taken for
// each connection; while all are taken, a new connection either takes the
// slot of the one that has waited longest for bytes of its request (see
// Slot::waiting) or waits, without spinning, until a slot is free.
class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
  struct Entry;

 public:
  // Held by an open connection; destroying it frees the slot.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : cap_(std::move(o.cap_)), entry_(std::move(o.entry_)) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    // How this connection is closed for a newer one: `close` runs on `ex`,
    // and only while the connection waits. Without it (or after an empty
    // `close`) the connection is never closed for another.
    void closable(boost::asio::any_io_executor ex, std::function<void()> close);
    // The connection waits for bytes of its request (idle between requests,
    // in its headers or in its body); called again when some arrive, its
    // wait starts over. False once it was picked to be closed: end it.
    bool waiting();
    // Its handler runs or its reply is being written: it is not picked.
    // False as for waiting().
    bool busy();

   private:
    friend class ConnectionCap;
    Slot(std::shared_ptr<ConnectionCap> c, std::shared_ptr<Entry> e) : cap_(std::move(c)), entry_(std::move(e)) {}
    void release();
    std::shared_ptr<ConnectionCap> cap_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<ConnectionCap> make(std::size_t limit = kMaxConnections);
  ~ConnectionCap();

  // Takes a slot. At the cap: closes the closable connection that has waited
  // longest and takes its slot, or else waits until a slot is free. A
  // listener whose connections are closable accepts first, then reserves.
  boost::asio::awaitable<Slot> reserve();
  std::size_t open() const;
  std::size_t limit() const { return limit_; }

 private:
  struct State;
  explicit ConnectionCap(std::size_t limit);
  std::shared_ptr<Entry> add_locked();
  std::shared_ptr<Entry> pick_locked();
  void release(const std::shared_ptr<Entry>& e);
  void wake_one();
  std::size_t limit_;
  std::unique_ptr<State> st_;
};

}  // namespace orv_app_lib::server::accept
