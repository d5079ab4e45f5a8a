#pragma once
// Waiting on a broadcast receiver from an Asio executor:
//
//   auto r = co_await orv_events::broadcast::async_recv(rx, asio::use_awaitable);
//
// The completion runs on the handler's associated executor. The wait keeps the
// executor's work count until it completes. A wait cancelled through its
// cancellation slot (for example the losing side of an awaitable `||`)
// completes with Empty and takes no value: the next wait receives it.
// Cancellation is emitted from the wait's own executor.
//
// A sender never runs or destroys a waiter's completion: it only posts it to
// the waiter's own executor (deferred after the sender's handler for a
// receiver that asks for it, Receiver::wake_after_sender, without holding the
// waiter's strand meanwhile). Waits still pending when their execution context
// shuts down are withdrawn from the channel by that context, so no sender
// posts to a context that is gone.

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "orv_events/broadcast.hpp"

namespace orv_events::broadcast {

namespace detail {

// Something an execution context withdraws when it shuts down.
struct Cancellable {
  virtual ~Cancellable() = default;
  virtual void cancel() = 0;
};

// A wait that can be taken back before it is posted.
struct Withdrawable : Cancellable {
  // True when withdrawn; false when it was posted (or withdrawn) already.
  virtual bool withdraw() = 0;
  void cancel() override { (void)withdraw(); }
};

// The pending waits registered from one execution context.
class WaitRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  inline static boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  // False once the context is shutting down: the wait must not be armed.
  bool add(std::weak_ptr<Cancellable> w) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (entries_.size() >= prune_at_) {
      std::erase_if(entries_, [](const auto& e) { return e.expired(); });
      prune_at_ = std::max<std::size_t>(64, entries_.size() * 2);
    }
    entries_.push_back(std::move(w));
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Cancellable>> entries;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      entries.swap(entries_);
    }
    for (auto& e : entries)
      if (auto w = e.lock()) w->cancel();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Cancellable>> entries_;
  std::size_t prune_at_ = 64;
  bool closed_ = false;
};

template <class Executor>
boost::asio::execution_context& context_of(const Executor& ex) {
  return boost::asio::query(ex, boost::asio::execution::context);
}

// Posts `fn` to `ex` once the receiver is ready, unless the executor's
// context shuts down first; then `fn` is destroyed by that context.
template <class T, class Executor, class F>
struct PostingWaiter final : Waiter, Withdrawable {
  PostingWaiter(std::weak_ptr<Position<T>> p, Executor e, F f, bool d)
      : pos(std::move(p)), ex(std::move(e)), fn(std::move(f)), deferred(d) {}

  void notify() override {
    std::lock_guard lock(mu);
    if (!fn) return;
    if (!deferred) {
      boost::asio::post(*ex, std::move(*fn));
    } else if (auto loop = loop_under(*ex)) {
      // Deferred on the strand's own loop, then onto the strand: the strand
      // is not held while the sender's handler goes on.
      boost::asio::defer(
          *loop, [e = std::move(*ex), f = std::move(*fn)]() mutable { boost::asio::dispatch(e, std::move(f)); });
    } else {
      boost::asio::defer(*ex, std::move(*fn));
    }
    fn.reset();
    ex.reset();
  }

  // The executor under `e` when it is a strand of a known kind.
  static std::optional<boost::asio::any_io_executor> loop_under(const Executor& e) {
    using boost::asio::strand;
    if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
      if (const auto* s = e.template target<strand<boost::asio::io_context::executor_type>>())
        return s->get_inner_executor();
      if (const auto* s = e.template target<strand<boost::asio::thread_pool::executor_type>>())
        return s->get_inner_executor();
      if (const auto* s = e.template target<strand<boost::asio::any_io_executor>>()) return s->get_inner_executor();
    }
    return std::nullopt;
  }

  bool withdraw() override {
    std::optional<F> gone;
    {
      std::lock_guard lock(mu);
      if (fn) gone.emplace(std::move(*fn));
      fn.reset();
      ex.reset();
    }
    if (!gone) return false;
    if (auto p = pos.lock()) p->cancel(this);
    return true;
  }

  std::mutex mu;
  std::weak_ptr<Position<T>> pos;
  std::optional<Executor> ex;  // both empty once posted or cancelled
  std::optional<F> fn;
  const bool deferred;  // a continuation of the sender's handler
};

}  // namespace detail

// Posts `fn` to `ex` once when the receiver at `pos` has a value pending or
// the channel is closed. The wait, for withdrawing it; none when the
// executor's context is shutting down.
template <class T, class Executor, class F>
std::shared_ptr<detail::Withdrawable> on_ready_post(const std::shared_ptr<detail::Position<T>>& pos, const Executor& ex,
                                                    F fn) {
  auto w = std::make_shared<detail::PostingWaiter<T, Executor, F>>(pos, ex, std::move(fn), pos->after_sender);
  auto& registry = boost::asio::use_service<detail::WaitRegistry>(detail::context_of(ex));
  if (!registry.add(w)) return nullptr;  // the context is shutting down
  pos->on_ready(std::shared_ptr<detail::Waiter>(w));
  return w;
}

namespace detail {

template <class T, class Handler>
struct AsyncRecvOp : std::enable_shared_from_this<AsyncRecvOp<T, Handler>> {
  using Executor = boost::asio::associated_executor_t<Handler>;

  AsyncRecvOp(std::shared_ptr<Position<T>> p, Handler h)
      : pos(std::move(p)),
        handler(std::move(h)),
        work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}

  void start() {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto self = weak.lock()) self->cancel();
      });
    arm();
  }

  // The wait is registered under the lock: its completion, posted at once
  // when a value is pending, may run on another thread of the executor.
  void arm() {
    std::lock_guard lock(mu);
    arm_locked();
  }

  void arm_locked() {
    waiter = on_ready_post(pos, work.get_executor(), [self = this->shared_from_this()] { self->attempt(); });
  }

  void attempt() {
    RecvResult<T> r;
    {
      std::lock_guard lock(mu);
      if (!cancelled) {
        r = pos->try_recv();
        if (r.status == RecvStatus::Empty) {
          arm_locked();
          return;
        }
      }
      done = true;
      waiter.reset();
    }
    finish(std::move(r));
  }

  void cancel() {
    std::shared_ptr<Withdrawable> w;
    {
      std::lock_guard lock(mu);
      if (cancelled || done) return;
      cancelled = true;
      w = waiter;
    }
    // A wait already posted finds `cancelled` and takes nothing.
    if (w && w->withdraw())
      boost::asio::post(work.get_executor(), [self = this->shared_from_this()] {
        {
          std::lock_guard lock(self->mu);
          self->done = true;
          self->waiter.reset();
        }
        self->finish({});
      });
  }

  void finish(RecvResult<T> r) {
    boost::asio::get_associated_cancellation_slot(handler).clear();
    work.reset();
    auto h = std::move(handler);
    std::move(h)(std::move(r));
  }

  std::shared_ptr<Position<T>> pos;
  Handler handler;
  boost::asio::executor_work_guard<Executor> work;
  std::mutex mu;  // guards the three below
  std::shared_ptr<Withdrawable> waiter;
  bool cancelled = false;
  bool done = false;
};

}  // namespace detail

namespace detail {

// A publisher waiting for room: the completion is posted to its executor,
// or withdrawn when that executor's context shuts down first.
template <class T, class Handler>
struct RoomWaitOp final : Waiter, Cancellable, std::enable_shared_from_this<RoomWaitOp<T, Handler>> {
  using Executor = boost::asio::associated_executor_t<Handler>;

  RoomWaitOp(std::weak_ptr<Shared<T>> s, Handler h)
      : shared(std::move(s)),
        handler(std::move(h)),
        work(boost::asio::make_work_guard(boost::asio::get_associated_executor(*handler))) {}

  void start() {
    auto s = shared.lock();
    auto& registry = boost::asio::use_service<WaitRegistry>(context_of(work->get_executor()));
    if (!s || !registry.add(this->weak_from_this())) return;
    s->on_room(this->shared_from_this());
  }

  void notify() override {
    std::lock_guard lock(mu);
    if (!handler) return;
    auto ex = work->get_executor();
    boost::asio::post(ex, [h = std::move(*handler)]() mutable { std::move(h)(); });
    handler.reset();
    work.reset();
  }

  void cancel() override {
    std::optional<Handler> gone;
    {
      std::lock_guard lock(mu);
      if (handler) gone.emplace(std::move(*handler));
      handler.reset();
      work.reset();
    }
    if (!gone) return;
    if (auto s = shared.lock()) s->cancel_room(this);
  }

  std::mutex mu;
  std::weak_ptr<Shared<T>> shared;
  std::optional<Handler> handler;  // both empty once posted or cancelled
  std::optional<boost::asio::executor_work_guard<Executor>> work;
};

}  // namespace detail

// Completes once no pacing receiver is three quarters of the ring behind
// (Receiver::pace_publishers): at once when none is. The waiting publisher
// suspends; no thread blocks.
//
//   if (!tx.has_room()) co_await orv_events::broadcast::async_wait_room(tx, asio::use_awaitable);
template <class T, class Token>
auto async_wait_room(const Sender<T>& tx, Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [s = std::weak_ptr<detail::Shared<T>>(tx.shared())](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        auto op = std::make_shared<detail::RoomWaitOp<T, H>>(s, std::move(handler));
        op->start();
      },
      token);
}

template <class T, class Token>
auto async_recv(Receiver<T>& rx, Token&& token) {
  return boost::asio::async_initiate<Token, void(RecvResult<T>)>(
      [pos = rx.position()](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        auto op = std::make_shared<detail::AsyncRecvOp<T, H>>(pos, std::move(handler));
        op->start();
      },
      token);
}

}  // namespace orv_events::broadcast
