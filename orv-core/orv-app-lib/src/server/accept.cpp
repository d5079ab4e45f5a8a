#include "orv_app_lib/server/accept.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orv_app_lib::server::accept {

namespace asio = boost::asio;

bool out_of_resources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

Backoff::Backoff(std::string server, std::shared_ptr<spdlog::logger> log)
    : server_(std::move(server)), log_(std::move(log)) {}

std::chrono::milliseconds Backoff::failed(const boost::system::error_code& ec, Clock::time_point now) {
  if (!out_of_resources(ec)) return std::chrono::milliseconds(0);
  std::lock_guard lock(mu_);
  const auto wait = next_;
  next_ = std::min(next_ * 2, kMaxBackoff);
  if (!warned_ || now - last_warning_ >= std::chrono::seconds(1)) {
    warned_ = true;
    last_warning_ = now;
    auto& l = log_ ? *log_ : *spdlog::default_logger_raw();
    l.warn("{} accept failed: {}; retrying in {} ms", server_, ec.message(), wait.count());
  }
  return wait;
}

void Backoff::succeeded() {
  std::lock_guard lock(mu_);
  next_ = kFirstBackoff;
}

asio::awaitable<void> Backoff::pause(const boost::system::error_code& ec) {
  const auto wait = failed(ec);
  if (wait.count() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waiters are timers on their own loops, woken by cancelling them there.
struct ConnectionCap::State {
  mutable std::mutex mu;
  std::size_t open = 0;
  std::list<std::shared_ptr<asio::steady_timer>> waiters;
};

ConnectionCap::ConnectionCap(std::size_t limit) : limit_(limit), st_(std::make_unique<State>()) {}
ConnectionCap::~ConnectionCap() = default;

std::shared_ptr<ConnectionCap> ConnectionCap::make(std::size_t limit) {
  return std::shared_ptr<ConnectionCap>(new ConnectionCap(limit));
}

ConnectionCap::Slot& ConnectionCap::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    if (cap_) cap_->release();
    cap_ = std::move(o.cap_);
  }
  return *this;
}

ConnectionCap::Slot::~Slot() {
  if (cap_) cap_->release();
}

std::size_t ConnectionCap::open() const {
  std::lock_guard lock(st_->mu);
  return st_->open;
}

void ConnectionCap::release() {
  std::shared_ptr<asio::steady_timer> wake;
  {
    std::lock_guard lock(st_->mu);
    --st_->open;
    if (!st_->waiters.empty()) {
      wake = std::move(st_->waiters.front());
      st_->waiters.pop_front();
    }
  }
  if (wake) asio::post(wake->get_executor(), [wake] { wake->cancel(); });
}

asio::awaitable<ConnectionCap::Slot> ConnectionCap::reserve() {
  auto self = shared_from_this();
  for (;;) {
    // A wake-up that comes before the wait starts is not lost for long: the
    // wait ends after a second anyway.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(1));
    {
      std::lock_guard lock(st_->mu);
      if (st_->open < limit_) {
        ++st_->open;
        co_return Slot(self);
      }
      st_->waiters.push_back(timer);
    }
    // Also when the loop is torn down while waiting.
    struct Leave {
      State& st;
      const std::shared_ptr<asio::steady_timer>& t;
      ~Leave() {
        std::lock_guard lock(st.mu);
        st.waiters.remove(t);
      }
    } leave{*st_, timer};
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

}  // namespace orv_app_lib::server::accept
