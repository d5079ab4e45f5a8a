#pragma once
// Broadcast events handed to a loop on one strand. A pump receives, queues and
// wakes the loop; the loop takes what is queued and otherwise sleeps until the
// next item or its own deadline. Both run on the strand, so an item queued
// while the loop works is seen before it sleeps.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_events/broadcast_asio.hpp"
#include "orv_events/events.hpp"
#include "orv_util/check.hpp"

namespace orv_bg::lib {

template <class Item>
class EventQueue {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // What the pump makes of one receive: the item to queue, if any, and whether
  // the pump ends after it.
  struct Taken {
    std::optional<Item> item;
    bool last = false;
  };

  // Starts the pump on `strand`; `take(const RecvResult&) -> Taken` runs there.
  template <class Take>
  static std::shared_ptr<EventQueue> start(Strand strand, orv_events::events::Receiver rx, Take take,
                                           orv_util::LogEscaped on_escape) {
    auto q = std::shared_ptr<EventQueue>(new EventQueue(strand));
    boost::asio::co_spawn(
        strand,
        [q, rx = std::move(rx), take = std::move(take)]() mutable -> boost::asio::awaitable<void> {
          for (;;) {
            auto r = co_await orv_events::broadcast::async_recv(rx, boost::asio::use_awaitable);
            Taken t = take(r);
            if (t.item) q->items_.push_back(std::move(*t.item));
            if (t.item || t.last) q->wake_.cancel();
            if (t.last) co_return;
          }
        },
        std::move(on_escape));
    return q;
  }

  bool empty() const { return items_.empty(); }
  Item pop() {
    Item v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Sleeps until an item is queued or `until`.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point until) {
    wake_.expires_at(until);
    co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  explicit EventQueue(Strand s) : wake_(std::move(s)) {}

  std::deque<Item> items_;
  boost::asio::steady_timer wake_;
};

}  // namespace orv_bg::lib
