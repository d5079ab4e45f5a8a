#pragma once
// A periodic task as a coroutine: `step(due)` runs at once and then one
// period after each due time, so a step that falls behind catches up tick by
// tick, each call given the time it was due. Every wait is a timer's, so the
// other coroutines of the strand get their turn between steps. It ends when
// cancelled, as the other operands of an awaitable `||` are once one ends:
//
//   co_await (events(rx) || lib::every(1s, [&](auto due) -> asio::awaitable<void> { ... }));

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orv_bg::lib {

template <class Step>
boost::asio::awaitable<void> every(std::chrono::steady_clock::duration period, Step step) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    co_await step(due);
    due += period;
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);  // throws once cancelled
  }
}

}  // namespace orv_bg::lib
