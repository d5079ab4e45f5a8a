#pragma once
// The point-to-point event channel: the device HAL channel, the link
// manager's channel and each link's command channel. Senders and the one
// receiver share it; the receiver ends it with `end` when it stops, so
// every waiting and later send fails at once.
//
//   auto ch = make_event_channel(ex, 32);
//   ch->try_send(boost::system::error_code{}, ev);   // false when full or ended
//   auto [ec, ev] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
//
// An item is never empty; the optional only stands in for the value an
// ended channel completes a receive with.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "orv_events/events.hpp"

namespace orv_bg::comm {

using EventChannel = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::optional<orv_events::events::GlobalEvent>)>;
using EventChannelPtr = std::shared_ptr<EventChannel>;

inline EventChannelPtr make_event_channel(const boost::asio::any_io_executor& ex, std::size_t capacity) {
  return std::make_shared<EventChannel>(ex, capacity);
}

// The next item if one is waiting; none when it is empty or ended.
inline std::optional<orv_events::events::GlobalEvent> try_take(EventChannel& ch) {
  std::optional<orv_events::events::GlobalEvent> got;
  ch.try_receive([&got](boost::system::error_code ec, std::optional<orv_events::events::GlobalEvent> ev) {
    if (!ec) got = std::move(ev);
  });
  return got;
}

// Completes the waiting senders and receivers with an error, then refuses
// every later operation.
inline void end(EventChannel& ch) {
  ch.cancel();
  ch.close();
}

}  // namespace orv_bg::comm
