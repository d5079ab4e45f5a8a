#pragma once
// What the accept loops of the three listeners share: the back-off after a
// failed accept and the cap on open connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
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

// Open connections of one server, across its threads. A loop reserves a
// slot before it accepts; while all are taken it waits without spinning.
class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
 public:
  // Held by an open connection; destroying it frees the slot.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : cap_(std::move(o.cap_)) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ConnectionCap;
    explicit Slot(std::shared_ptr<ConnectionCap> c) : cap_(std::move(c)) {}
    std::shared_ptr<ConnectionCap> cap_;
  };

  static std::shared_ptr<ConnectionCap> make(std::size_t limit = kMaxConnections);
  ~ConnectionCap();

  // Waits until a slot is free and takes it.
  boost::asio::awaitable<Slot> reserve();
  std::size_t open() const;
  std::size_t limit() const { return limit_; }

 private:
  struct State;
  explicit ConnectionCap(std::size_t limit);
  void release();
  std::size_t limit_;
  std::unique_ptr<State> st_;
};

}  // namespace orv_app_lib::server::accept
