/*
 * Opens the listening socket, paces accepts that fail for lack of descriptors or memory, and caps
 * how many connections hold a slot. A new connection calls reserve(), which hands out a free slot,
 * takes one over from the connection waiting longest, or sleeps until one may be free. Its Slot
 * then reports waiting() and busy(), and a false from either means the slot was given away and the
 * connection must end. State::mu guards the counts and lists, each Entry has a mutex for its close
 * callback, and the two are not held together.
 */
#include "orv_app_lib/server/accept.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orv_app_lib::server::accept {

namespace asio = boost::asio;

// Tries the endpoints in order and stops at the first that listens. When none does, the acceptor
// ends closed and the error returned is that of the last endpoint tried.
boost::system::error_code listen(asio::ip::tcp::acceptor& a, const std::string& host, const std::string& port,
                                 int backlog) {
  using tcp = asio::ip::tcp;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (auto addr = asio::ip::make_address(host, ec); !ec) {
    unsigned short n = 0;
    const auto [end, bad] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole string must be a number that fits a port: "80x" and "70000" both end as
    // invalid_argument.
    if (bad != std::errc{} || end != port.data() + port.size())
      return make_error_code(boost::system::errc::invalid_argument);
    endpoints.emplace_back(addr, n);
  } else {
    tcp::resolver resolver(a.get_executor());
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) return make_error_code(boost::system::errc::address_not_available);
  }
  for (const auto& ep : endpoints) {
    ec = {};
    if (a.is_open()) a.close(ec);
    a.open(ep.protocol(), ec);
    // Keeps the listening socket from passing to programs started with exec, which could hold the
    // port after this process ends.
    if (!ec && ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec.assign(errno, boost::system::system_category());
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(backlog, ec);
    if (!ec) return ec;
  }
  boost::system::error_code ignored;
  a.close(ignored);
  return ec;
}

bool out_of_resources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

Backoff::Backoff(std::string server, std::shared_ptr<spdlog::logger> log)
    : server_(std::move(server)), log_(std::move(log)) {}

// Returns zero for errors unrelated to resources, otherwise the current step, which then doubles
// up to kMaxBackoff until succeeded() resets it. Warnings are limited to one a second, the waits
// are not.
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

// One open connection. `since` is the start of its current wait in steady
// nanoseconds, kBusy while it is not waiting.
struct ConnectionCap::Entry {
  static constexpr std::int64_t kBusy = INT64_MIN;
  std::atomic<std::int64_t> since{kBusy};
  std::atomic<bool> picked{false};
  std::atomic<bool> closable{false};
  bool counted = true;                                // holds a slot; under State::mu
  std::list<std::shared_ptr<Entry>>::iterator where;  // under State::mu
  std::mutex mu;
  asio::any_io_executor ex;     // under mu
  std::function<void()> close;  // under mu
};

// Waiters are timers on their own loops, woken by cancelling them there.
struct ConnectionCap::State {
  mutable std::mutex mu;
  std::size_t open = 0;
  std::list<std::shared_ptr<Entry>> entries;
  std::list<std::shared_ptr<asio::steady_timer>> waiters;
  std::atomic<std::size_t> waiting = 0;  // waiters.size(), read without the lock
};

namespace {
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

ConnectionCap::ConnectionCap(std::size_t limit) : limit_(limit), st_(std::make_unique<State>()) {}
ConnectionCap::~ConnectionCap() = default;

std::shared_ptr<ConnectionCap> ConnectionCap::make(std::size_t limit) {
  return std::shared_ptr<ConnectionCap>(new ConnectionCap(limit));
}

ConnectionCap::Slot& ConnectionCap::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    cap_ = std::move(o.cap_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

ConnectionCap::Slot::~Slot() { release(); }

void ConnectionCap::Slot::release() {
  if (cap_ && entry_) cap_->release(entry_);
  cap_.reset();
  entry_.reset();
}

void ConnectionCap::Slot::closable(asio::any_io_executor ex, std::function<void()> close) {
  if (!entry_) return;
  const bool can = static_cast<bool>(close);
  {
    std::lock_guard lock(entry_->mu);
    entry_->ex = std::move(ex);
    entry_->close = std::move(close);
  }
  // Raised after the callback is stored, so that pick_locked() does not choose an entry whose
  // close is still unset.
  entry_->closable = can;
}

// Starts, or restarts, the wait by which pick_locked() ranks this connection. Only the step from
// busy to waiting can wake an accept. An empty Slot is not capped and gets true.
bool ConnectionCap::Slot::waiting() {
  if (!entry_) return true;
  const bool was_busy = entry_->since.exchange(now_ns()) == Entry::kBusy;
  // A connection that can be closed again may let a waiting accept go on.
  if (was_busy && entry_->closable && cap_->st_->waiting > 0) cap_->wake_one();
  return !entry_->picked;
}

bool ConnectionCap::Slot::busy() {
  if (!entry_) return true;
  // Stored before picked is read: a close already posted then finds kBusy and leaves the request
  // alone.
  entry_->since = Entry::kBusy;
  return !entry_->picked;
}

std::size_t ConnectionCap::open() const {
  std::lock_guard lock(st_->mu);
  return st_->open;
}

std::shared_ptr<ConnectionCap::Entry> ConnectionCap::add_locked() {
  auto e = std::make_shared<Entry>();
  e->where = st_->entries.insert(st_->entries.end(), e);
  return e;
}

// Chooses the closable connection with the smallest since: of 100, 50 and kBusy it takes 50. The
// newcomer inherits the slot, so open does not change: with a limit of 2, three entries may exist
// for a while but open stays 2.
std::shared_ptr<ConnectionCap::Entry> ConnectionCap::pick_locked() {
  std::shared_ptr<Entry> best;
  std::int64_t oldest = INT64_MAX;
  for (const auto& e : st_->entries) {
    if (!e->counted || e->picked || !e->closable) continue;
    const auto since = e->since.load();
    if (since == Entry::kBusy || since >= oldest) continue;
    oldest = since;
    best = e;
  }
  if (best) {
    // Its slot passes to the new connection at once; it is closed on its own
    // loop, or ends by itself at its next waiting() or busy().
    best->counted = false;
    best->picked = true;
  }
  return best;
}

void ConnectionCap::wake_one() {
  std::shared_ptr<asio::steady_timer> wake;
  {
    std::lock_guard lock(st_->mu);
    if (st_->waiters.empty()) return;
    wake = std::move(st_->waiters.front());
    st_->waiters.pop_front();
    st_->waiting = st_->waiters.size();
  }
  // Asio timers are not thread-safe, so the cancel runs on the waiter's own executor; the lambda
  // keeps the timer alive until then.
  asio::post(wake->get_executor(), [wake] { wake->cancel(); });
}

void ConnectionCap::release(const std::shared_ptr<Entry>& e) {
  bool counted = false;
  {
    std::lock_guard lock(st_->mu);
    st_->entries.erase(e->where);
    counted = e->counted;
    // A picked entry has already given its slot away, so only one that still counts lowers the
    // number.
    if (counted) --st_->open;
  }
  {
    std::lock_guard lock(e->mu);
    // Waits for a close that is running and disarms one still queued, so the callback is not
    // called after the slot is released.
    e->close = nullptr;
  }
  if (counted) wake_one();
}

asio::awaitable<ConnectionCap::Slot> ConnectionCap::reserve() {
  auto self = shared_from_this();
  for (;;) {
    // A wake-up that comes before the wait starts is not lost for long: the
    // wait ends after a second anyway.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(1));
    std::shared_ptr<Entry> taken;
    std::shared_ptr<Entry> victim;
    {
      std::lock_guard lock(st_->mu);
      if (st_->open < limit_) {
        ++st_->open;
        taken = add_locked();
      } else if ((victim = pick_locked())) {
        taken = add_locked();
      } else {
        st_->waiters.push_back(timer);
        st_->waiting = st_->waiters.size();
      }
    }
    if (victim) {
      asio::any_io_executor ex;
      {
        std::lock_guard lock(victim->mu);
        ex = victim->ex;
      }
      if (ex)
        asio::post(ex, [victim] {
          std::lock_guard lock(victim->mu);
          // Runs with the entry's mutex held, so the callback must not call closable() or release
          // the same slot directly. A request that began since the pick is left to finish, and the
          // connection ends at its next waiting().
          if (victim->close && victim->since.load() != Entry::kBusy) victim->close();
        });
    }
    if (taken) co_return Slot(self, std::move(taken));
    // Also when the loop is torn down while waiting.
    struct Leave {
      State& st;
      const std::shared_ptr<asio::steady_timer>& t;
      ~Leave() {
        std::lock_guard lock(st.mu);
        st.waiters.remove(t);
        st.waiting = st.waiters.size();
      }
    } leave{*st_, timer};
    // A cancel and a timeout both lead back to the top, where the slot has to be won again: being
    // woken reserves nothing.
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

}  // namespace orv_app_lib::server::accept
