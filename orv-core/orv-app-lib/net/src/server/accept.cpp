/*
 * Opens the listening socket, slows an accept loop that has run out of descriptors or memory, and
 * caps the open connections. An accept asks for a place with try_reserve() or reserve(), which put
 * the question to Shares under the cap's mutex and hand back a Slot; destroying the Slot gives the
 * place back and wakes a waiting accept. In between, the connection reports through its Slot when
 * it waits and when it is busy, and that sets the rank by which it can be picked to make room. A
 * picked connection loses its place at once but ends later, on its own loop.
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

// Tries the endpoints in turn and stops at the first that listens; when none does, the acceptor is
// left closed and the last endpoint's error is returned. A literal address skips the resolver.
boost::system::error_code listen(asio::ip::tcp::acceptor& a, const std::string& host, const std::string& port,
                                 int backlog) {
  using tcp = asio::ip::tcp;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (auto addr = asio::ip::make_address(host, ec); !ec) {
    unsigned short n = 0;
    const auto [end, bad] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole text must be a number that fits 16 bits: "80x" stops early, "70000" is out of
    // range and an empty port has no digits, so each gives invalid_argument.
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
    // The endpoint before may have failed after its open, and opening an acceptor that is still
    // open is an error.
    if (a.is_open()) a.close(ec);
    a.open(ep.protocol(), ec);
    // Without the flag, a program started by exec would inherit the listening socket and keep the
    // port taken after this process ends.
    if (!ec && ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec.assign(errno, boost::system::system_category());
    // Has to come before bind, which is where the option counts: a restart can then bind while old
    // connections of the port linger.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(backlog, ec);
    if (!ec) return ec;
  }
  boost::system::error_code ignored;
  a.close(ignored);
  return ec;
}

// These errors last until something is freed, so an accept repeated at once would fail again and
// spin; other errors get no pause.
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

// Returns the current wait and doubles the next one up to kMaxBackoff, so a run of failures waits
// 1, 2, 4... times kFirstBackoff until succeeded() resets it. The warning appears at most once a
// second; `warned_` lets the first one through whatever `now` is.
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
  // As a tuple the timer's error is a value, not an exception: a cancelled wait just ends the
  // pause early.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One open connection: its place under the rule. It may be picked while it
// waits and is closable; its rank then follows the cap's order.
struct ConnectionCap::Entry : admission::Holder {
  // The flags and the rank are atomics because the connection's loop changes them without the
  // cap's mutex while another thread may be choosing whom to pick.
  std::atomic<bool> waits{false};
  std::atomic<bool> picked{false};
  std::atomic<bool> closable{false};
  std::int64_t seq = 0;  // its admission, for the newest first
  std::mutex mu;
  asio::any_io_executor ex;     // under mu
  std::function<void()> close;  // under mu
};

// Waiters are timers on their own loops, woken by cancelling them there.
struct ConnectionCap::State {
  explicit State(const Limits& l) : shares({.total = l.total, .per_outer = l.per_outer, .per_inner = l.per_inner}) {}
  mutable std::mutex mu;
  admission::Shares shares;
  std::int64_t admitted = 0;
  std::list<std::shared_ptr<asio::steady_timer>> waiters;
  std::atomic<std::size_t> waiting = 0;  // waiters.size(), read without the lock
};

namespace {
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

ConnectionCap::ConnectionCap(Limits limits) : limits_(limits), st_(std::make_unique<State>(limits)) {}
ConnectionCap::~ConnectionCap() = default;

std::shared_ptr<ConnectionCap> ConnectionCap::make(Limits limits) {
  return std::shared_ptr<ConnectionCap>(new ConnectionCap(limits));
}

// The idlest: the longest wait ranks highest.
std::int64_t ConnectionCap::rank_of(const Entry& e) const { return limits_.order == Order::Newest ? e.seq : -now_ns(); }

// The slot held so far is given back first; without the self-check, a self-move would release the
// very place it should keep.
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
  // Set after the function is stored, so whoever sees the flag finds `close` in place. An empty
  // function makes the connection unpickable again.
  entry_->closable = can;
  entry_->rank = can && entry_->waits ? cap_->rank_of(*entry_) : admission::kKept;
}

// False means that the place has gone to another connection and this one must end. Only the step
// from busy to waiting wakes an accept; repeated calls just renew the rank, which under
// Order::Idlest restarts the idle time.
bool ConnectionCap::Slot::waiting() {
  if (!entry_) return true;
  const bool was_busy = !entry_->waits.exchange(true);
  if (entry_->closable) entry_->rank = cap_->rank_of(*entry_);
  // A connection that can be closed again may let a waiting accept go on.
  if (was_busy && entry_->closable && cap_->st_->waiting > 0) cap_->wake_one();
  return !entry_->picked;
}

// Takes the connection out of the choice. A pick made just before still stands, which is why
// `picked` is read last.
bool ConnectionCap::Slot::busy() {
  if (!entry_) return true;
  entry_->waits = false;
  entry_->rank = admission::kKept;
  return !entry_->picked;
}

bool ConnectionCap::Slot::taken() const { return entry_ && entry_->picked; }

void ConnectionCap::Slot::move_to(admission::Principal p) {
  if (!entry_) return;
  std::lock_guard lock(cap_->st_->mu);
  cap_->st_->shares.move(*entry_, std::move(p));
}

// Counts places, not sockets: a picked connection that is still closing is no longer included.
std::size_t ConnectionCap::open() const {
  std::lock_guard lock(st_->mu);
  return st_->shares.held();
}

std::vector<std::string> ConnectionCap::outers() const {
  std::lock_guard lock(st_->mu);
  return st_->shares.outers();
}

// The caller holds the cap's mutex. On success `taken` is set to the connection that gave way, if
// one did; the caller must pass it to close_taken() after unlocking.
std::shared_ptr<ConnectionCap::Entry> ConnectionCap::admit_locked(admission::Principal p,
                                                                  std::shared_ptr<Entry>& taken) {
  auto e = std::make_shared<Entry>();
  e->seq = ++st_->admitted;
  // The newcomer's own, against the holders; with a grace, as if it had
  // waited that long.
  const bool graced = limits_.order == Order::Idlest && limits_.grace.count() > 0;
  // With a grace of 5 s at time 100 s the newcomer ranks at -95 s: a holder waiting since 90 s
  // (-90) ranks above it and may be picked, one waiting since 97 s (-97) may not.
  e->rank = graced ? rank_of(*e) + std::chrono::nanoseconds(limits_.grace).count() : rank_of(*e);
  auto d = st_->shares.admit(e, std::move(p), false, graced);
  if (!d.admitted) return nullptr;
  // Not picked until it waits.
  e->rank = admission::kKept;
  if (d.taken) {
    // Its slot passes to the new connection at once; it is closed on its own
    // loop, or ends by itself at its next waiting() or busy().
    taken = std::static_pointer_cast<Entry>(d.taken);
    taken->picked = true;
  }
  return e;
}

// Posts the close to the victim's loop, where `waits` is looked at again: a connection that has
// turned busy meanwhile is not cut off but learns of it from its Slot. `close` runs with the
// entry's mutex held, so it must not call closable() or release() on the same slot directly.
void ConnectionCap::close_taken(const std::shared_ptr<Entry>& victim) {
  asio::any_io_executor ex;
  {
    std::lock_guard lock(victim->mu);
    ex = victim->ex;
  }
  if (ex)
    asio::post(ex, [victim] {
      std::lock_guard lock(victim->mu);
      if (victim->close && victim->waits) victim->close();
    });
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
  // A timer may not be used from several threads at once, so it is cancelled on the loop that
  // waits on it.
  asio::post(wake->get_executor(), [wake] { wake->cancel(); });
}

void ConnectionCap::release(const std::shared_ptr<Entry>& e) {
  bool counted = false;
  {
    std::lock_guard lock(st_->mu);
    // An entry that was picked has already left the shares and its place is in use again, so its
    // release must wake nobody.
    counted = e->held();
    st_->shares.remove(*e);
  }
  {
    std::lock_guard lock(e->mu);
    // Frees what the function captured and turns a close still in the queue into nothing.
    e->close = nullptr;
  }
  if (counted) wake_one();
}

// Never waits: a refusal gives an empty Slot.
ConnectionCap::Slot ConnectionCap::try_reserve(admission::Principal p) {
  std::shared_ptr<Entry> taken, victim;
  {
    std::lock_guard lock(st_->mu);
    taken = admit_locked(std::move(p), victim);
  }
  if (victim) close_taken(victim);
  if (!taken) return {};
  return Slot(shared_from_this(), std::move(taken));
}

// Repeats the attempt until it succeeds, so the Slot returned holds a place. Each failed round
// also counts as a refusal of `p` in the shares, and queues a new timer at the back.
asio::awaitable<ConnectionCap::Slot> ConnectionCap::reserve(admission::Principal p) {
  auto self = shared_from_this();
  for (;;) {
    // A wake-up that comes before the wait starts is not lost for long: the
    // wait ends after a second anyway.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(1));
    std::shared_ptr<Entry> taken, victim;
    {
      std::lock_guard lock(st_->mu);
      taken = admit_locked(p, victim);
      if (!taken) {
        // Queued under the same lock as the refusal: a place freed between the two would otherwise
        // find no waiter to wake.
        st_->waiters.push_back(timer);
        st_->waiting = st_->waiters.size();
      }
    }
    if (victim) close_taken(victim);
    if (taken) co_return Slot(self, std::move(taken));
    // Also when the loop is torn down while waiting.
    struct Leave {
      State& st;
      const std::shared_ptr<asio::steady_timer>& t;
      // Harmless after wake_one(), which has already taken the timer off the list; needed when the
      // wait ran out.
      ~Leave() {
        std::lock_guard lock(st.mu);
        st.waiters.remove(t);
        st.waiting = st.waiters.size();
      }
    } leave{*st_, timer};
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

}  // namespace orv_app_lib::server::accept
