#pragma once
// The device runtime's periodic ticks. Each tick runs on the executor of its
// timer: the simulation tick on a strand of its own, so a long simulation
// tick never holds up a PID tick on the loop's strand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orv_bg::device_hal::tick_pumps {

// Calls `tick(due)` for due = first, first + every, ... on the timer's
// executor until `stopped()` or the wait is cancelled. A tick that falls due
// while that executor is busy is delivered late; missed ticks follow one
// after the other as soon as it is free, each carrying the time it was due.
template <class Timer, class Tick, class Stopped>
boost::asio::awaitable<void> run(Timer& timer, typename Timer::time_point first, typename Timer::duration every,
                                 Tick tick, Stopped stopped) {
  for (auto due = first; !stopped(); due += every) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || stopped()) break;
    tick(due);
  }
}

}  // namespace orv_bg::device_hal::tick_pumps
