#pragma once
// Waiting on a broadcast receiver from an Asio executor:
//
//   auto r = co_await orv_events::broadcast::async_recv(rx, asio::use_awaitable);
//
// The completion runs on the handler's associated executor. The wait keeps the
// executor's work count until it completes.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "orv_events/broadcast.hpp"

namespace orv_events::broadcast {

namespace detail {

template <class T, class Handler>
struct AsyncRecvOp : std::enable_shared_from_this<AsyncRecvOp<T, Handler>> {
  using Executor = boost::asio::associated_executor_t<Handler>;

  AsyncRecvOp(std::shared_ptr<Position<T>> p, Handler h)
      : pos(std::move(p)),
        handler(std::move(h)),
        work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}

  void start() {
    auto self = this->shared_from_this();
    pos->on_ready([self] {
      boost::asio::post(self->work.get_executor(), [self] { self->attempt(); });
    });
  }

  void attempt() {
    auto r = pos->try_recv();
    if (r.status == RecvStatus::Empty) {
      start();
      return;
    }
    work.reset();
    auto h = std::move(handler);
    std::move(h)(std::move(r));
  }

  std::shared_ptr<Position<T>> pos;
  Handler handler;
  boost::asio::executor_work_guard<Executor> work;
};

}  // namespace detail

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
