#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <optional>
#include <vector>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "orv_events/broadcast.hpp"
#include "orv_events/broadcast_asio.hpp"

namespace broadcast_test {

namespace bc = orv_events::broadcast;
namespace asio = boost::asio;

TEST(Broadcast, CloneLagAndReceiverCases) {
  auto [tx, rx] = bc::channel<int>(4);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(tx.send(i));
  auto late = tx.subscribe();  // starts at the current end
  auto again = late.resubscribe();
  ASSERT_FALSE(tx.send(3));
  EXPECT_EQ(*late.try_recv().value, 3);
  EXPECT_EQ(late.try_recv().status, bc::RecvStatus::Empty);
  EXPECT_EQ(*again.try_recv().value, 3);
  for (int want = 0; want < 4; ++want) EXPECT_EQ(*rx.try_recv().value, want);

  // Falling behind by more than the capacity: one lag report, then the oldest held.
  for (int i = 4; i < 9; ++i) ASSERT_FALSE(tx.send(i));
  auto r = rx.try_recv();
  EXPECT_EQ(r.status, bc::RecvStatus::Lagged);
  EXPECT_EQ(r.missed, 1u);
  EXPECT_EQ(*rx.try_recv().value, 5);

  // No receiver left: the value comes back.
  {
    auto [tx2, rx2] = bc::channel<int>(2);
    { auto drop = std::move(rx2); }
    auto back = tx2.send(42);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, 42);
  }
  // Last sender gone: Closed after the pending values.
  auto [tx3, rx3] = bc::channel<int>(2);
  ASSERT_FALSE(tx3.send(1));
  { auto gone = std::move(tx3); }
  EXPECT_EQ(*rx3.try_recv().value, 1);
  EXPECT_EQ(rx3.try_recv().status, bc::RecvStatus::Closed);
}

TEST(Broadcast, AsioReceiversSeeEveryEventOrALag) {
  constexpr int kEvents = 20000;
  constexpr int kReceivers = 4;
  auto [tx, rx] = bc::channel<int>(256);
  asio::thread_pool pool(4);
  std::atomic<int> done{0};
  std::vector<bc::Receiver<int>> rxs;
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  std::vector<int> seen(kReceivers, 0), lagged(kReceivers, 0), bad(kReceivers, 0);
  for (int i = 0; i < kReceivers; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          int expect = 0;
          for (;;) {
            auto r = co_await bc::async_recv(rxs[i], asio::use_awaitable);
            if (r.status == bc::RecvStatus::Lagged) {
              lagged[i] += static_cast<int>(r.missed);
              expect += static_cast<int>(r.missed);
              continue;
            }
            if (r.status == bc::RecvStatus::Closed) break;
            if (*r.value != expect) ++bad[i];
            expect = *r.value + 1;
            ++seen[i];
          }
          ++done;
        },
        asio::detached);
  }
  {
    auto sender = std::move(tx);
    for (int e = 0; e < kEvents; ++e) ASSERT_FALSE(sender.send(e));
  }
  pool.join();
  EXPECT_EQ(done.load(), kReceivers);
  for (int i = 0; i < kReceivers; ++i) {
    EXPECT_EQ(bad[i], 0);
    EXPECT_EQ(seen[i] + lagged[i], kEvents);
  }
}

// Held wake-ups: a waiting receiver is woken once per quarter of the capacity
// and when the scope ends; other channels and sends after the scope wake at
// once; every value is delivered in order.
TEST(Broadcast, HeldWakesWakeOncePerQuarterAndAtTheEnd) {
  int woken = 0, other_woken = 0;       // outlive the channels, which wake at their close
  auto [tx, rx] = bc::channel<int>(8);  // a quarter is 2 values
  auto [other_tx, other_rx] = bc::channel<int>(8);
  std::vector<int> got;
  // Takes what is pending, then waits for more.
  const auto drain_and_wait = [&got](bc::Receiver<int>& r, int& count) {
    for (auto v = r.try_recv(); v.status == bc::RecvStatus::Ok; v = r.try_recv()) got.push_back(*v.value);
    r.position()->on_ready([&count] { ++count; });
  };
  {
    bc::HoldWakes hold(tx);
    drain_and_wait(rx, woken);
    ASSERT_FALSE(tx.send(0));
    EXPECT_EQ(woken, 0);
    ASSERT_FALSE(tx.send(1));
    EXPECT_EQ(woken, 1);
    drain_and_wait(rx, woken);
    ASSERT_FALSE(bc::Sender<int>(tx).send(2));  // any handle of the channel
    drain_and_wait(other_rx, other_woken);
    ASSERT_FALSE(other_tx.send(9));
    EXPECT_EQ(other_woken, 1);
    EXPECT_EQ(woken, 1);
  }
  EXPECT_EQ(woken, 2);
  drain_and_wait(rx, woken);
  ASSERT_FALSE(tx.send(3));
  EXPECT_EQ(woken, 3);
  drain_and_wait(rx, woken);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

// A value of a kind the receiver waits for ends its wait; other kinds do
// not, until it falls half the ring behind, a held burst carries the kind, or
// the channel closes. Every value is still received, in order.
TEST(Broadcast, WaitsForSomeKindsSkipNoValue) {
  struct Kinded {
    enum class Kind { Noise, Wanted } k;
    int n;
    Kind kind() const { return k; }
  };
  using K = Kinded::Kind;
  int woken = 0;                           // outlives the channel, which wakes at its close
  auto [tx, rx] = bc::channel<Kinded>(8);  // half the ring is 4 values
  rx.wake_for(bc::kind_bits(Kinded{K::Wanted, 0}));
  std::vector<int> got;
  int sent = 0;
  const auto wait = [&] {
    for (auto v = rx.try_recv(); v.status == bc::RecvStatus::Ok; v = rx.try_recv()) got.push_back(v.value->n);
    rx.position()->on_ready([&woken] { ++woken; });
  };
  const auto send = [&](K k) { ASSERT_FALSE(tx.send(Kinded{k, sent++})); };

  wait();
  send(K::Noise);
  EXPECT_EQ(woken, 0);
  send(K::Wanted);
  EXPECT_EQ(woken, 1);

  wait();
  for (int i = 0; i < 3; ++i) send(K::Noise);
  EXPECT_EQ(woken, 1);
  send(K::Noise);  // four behind
  EXPECT_EQ(woken, 2);

  wait();
  {
    bc::HoldWakes hold(tx);  // a quarter is 2 values
    send(K::Wanted);
    EXPECT_EQ(woken, 2);
    send(K::Noise);
    EXPECT_EQ(woken, 3);
    wait();
    send(K::Noise);
  }
  EXPECT_EQ(woken, 3);  // the held rest is noise only

  { auto gone = std::move(tx); }
  EXPECT_EQ(woken, 4);
  wait();
  std::vector<int> all(static_cast<size_t>(sent));
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(got, all);
}

// Blocking receivers on a small ring, two senders: each receiver sees every
// sender's values in order, and each value either arrives or is counted in a
// lag report.
TEST(Broadcast, BlockingReceiversOnASmallRingMissNothingUnreported) {
  constexpr int kPerSender = 20000;
  constexpr int kSenders = 2;
  constexpr int kReceivers = 3;
  for (size_t capacity : {size_t{1}, size_t{8}, size_t{1024}}) {
    SCOPED_TRACE(capacity);
    auto [tx, first] = bc::channel<int>(capacity);
    std::vector<bc::Receiver<int>> rxs;
    rxs.push_back(std::move(first));
    for (int i = 1; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
    std::vector<std::thread> readers;
    std::vector<long> accounted(kReceivers, 0), bad(kReceivers, 0);
    for (int i = 0; i < kReceivers; ++i)
      readers.emplace_back([&, i] {
        std::vector<int> last(kSenders, -1);
        for (;;) {
          auto r = i == 0 ? rxs[i].recv() : rxs[i].recv_for(std::chrono::seconds(5));
          if (r.status == bc::RecvStatus::Closed) break;
          if (r.status == bc::RecvStatus::Empty) {
            ++bad[i];
            break;
          }
          if (r.status == bc::RecvStatus::Lagged) {
            accounted[i] += static_cast<long>(r.missed);
            continue;
          }
          const int who = *r.value / kPerSender, n = *r.value % kPerSender;
          if (n <= last[who]) ++bad[i];
          last[who] = n;
          ++accounted[i];
        }
      });
    {
      std::vector<std::thread> senders;
      for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s, mine = tx] {
          for (int n = 0; n < kPerSender; ++n) ASSERT_FALSE(mine.send(s * kPerSender + n));
        });
      auto drop = std::move(tx);
      for (auto& t : senders) t.join();
    }
    for (auto& t : readers) t.join();
    for (int i = 0; i < kReceivers; ++i) {
      EXPECT_EQ(bad[i], 0);
      EXPECT_EQ(accounted[i], long{kPerSender} * kSenders);
    }
  }
}

// A receiver dropped while its asynchronous receive waits ends that receive
// with Closed at once, with no value sent; the other receivers keep waiting.
TEST(Broadcast, DroppingAReceiverEndsItsPendingReceive) {
  auto [tx, rx] = bc::channel<int>(8);
  asio::io_context ctx;
  auto dropped = std::make_unique<bc::Receiver<int>>(tx.subscribe());
  auto kept = tx.subscribe();
  std::vector<bc::RecvStatus> got_dropped, got_kept;
  const auto wait_on = [&ctx](bc::Receiver<int>* r, std::vector<bc::RecvStatus>* got) {
    asio::co_spawn(
        ctx,
        [r, got]() -> asio::awaitable<void> {
          got->push_back((co_await bc::async_recv(*r, asio::use_awaitable)).status);
        },
        asio::detached);
  };
  wait_on(dropped.get(), &got_dropped);
  wait_on(&kept, &got_kept);
  ctx.poll();
  ASSERT_TRUE(got_dropped.empty());
  ASSERT_EQ(rx.position()->shared->waiting.load(), 2u);

  dropped.reset();
  ctx.poll();
  EXPECT_EQ(got_dropped, std::vector{bc::RecvStatus::Closed});
  EXPECT_TRUE(got_kept.empty());
  EXPECT_EQ(rx.position()->shared->waiting.load(), 1u);

  ASSERT_FALSE(tx.send(1));
  ctx.poll();
  EXPECT_EQ(got_kept, std::vector{bc::RecvStatus::Ok});
  EXPECT_EQ(got_dropped.size(), 1u);
}

// A cancelled receive completes with Empty and takes nothing, whether its
// wait was still registered or a value's wake-up already posted: the next
// receive gets that value, and no wait is left behind.
TEST(Broadcast, CancelledReceiveTakesNothing) {
  for (const bool wake_posted : {false, true}) {
    SCOPED_TRACE(wake_posted);
    auto [tx, rx] = bc::channel<int>(8);
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    std::vector<bc::RecvStatus> first;
    bc::async_recv(rx, asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(ctx, [&](bc::RecvResult<int> r) {
                                                      first.push_back(r.status);
                                                    })));
    ctx.poll();
    ASSERT_TRUE(first.empty());
    if (wake_posted) {
      ASSERT_FALSE(tx.send(7));
    }
    cancel.emit(asio::cancellation_type::terminal);
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(first, std::vector{bc::RecvStatus::Empty});
    EXPECT_EQ(rx.position()->shared->waiting.load(), 0u);
    if (!wake_posted) {
      ASSERT_FALSE(tx.send(7));
    }
    std::optional<int> next;
    bc::async_recv(rx, asio::bind_executor(ctx, [&](bc::RecvResult<int> r) {
                     if (r.status == bc::RecvStatus::Ok) next = *r.value;
                   }));
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(next, 7);
  }
}

// The same through an awaitable `||`: the timer that wins leaves no wait behind.
TEST(Broadcast, ReceiveLosingToATimerLeavesNoWait) {
  auto [tx, rx] = bc::channel<int>(8);
  asio::io_context ctx;
  std::vector<int> got;
  bool timer_won = false;
  asio::co_spawn(
      ctx,
      [&, &rx = rx]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(ctx, std::chrono::steady_clock::now());
        auto first = co_await (bc::async_recv(rx, asio::use_awaitable) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        timer_won = first.index() == 1;
        auto r = co_await bc::async_recv(rx, asio::use_awaitable);
        if (r.status == bc::RecvStatus::Ok) got.push_back(*r.value);
      },
      asio::detached);
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(rx.position()->shared->waiting.load(), 1u);
  ASSERT_FALSE(tx.send(7));
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(got, std::vector{7});
}

// A context with a pending asynchronous receive is stopped and destroyed while
// another thread keeps sending: the sender never runs or frees the wait's
// completion, and never posts to the context once it is gone.
TEST(Broadcast, ContextsDestroyedUnderPendingReceivesWhileSending) {
  auto [tx, rx] = bc::channel<int>(64);
  std::atomic<bool> stop{false};
  std::thread sender([&, mine = tx] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      (void)mine.send(i);
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int rounds = 0;
  for (; rounds < 1000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    auto ctx = std::make_unique<asio::io_context>();
    auto mine = std::make_shared<bc::Receiver<int>>(tx.subscribe());
    std::atomic<int> got{0};
    asio::co_spawn(
        *ctx,
        [mine, &got]() -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await bc::async_recv(*mine, asio::use_awaitable);
            if (r.status == bc::RecvStatus::Closed) co_return;
            got.fetch_add(1, std::memory_order_relaxed);
          }
        },
        asio::detached);
    ctx->run_one();  // the coroutine now waits, or has a value posted
    if (rounds % 2) ctx->poll();
    ctx->stop();
    mine.reset();
    ctx.reset();  // destroys the coroutine and any wait still registered
  }
  stop = true;
  sender.join();
  EXPECT_EQ(rounds, 1000) << "rounds within the 10 s deadline";
  // Nothing of the destroyed contexts stays registered on the channel.
  EXPECT_EQ(rx.position()->shared->waiting.load(), 0u);
}

// Publishers that wait for room wait while a pacing receiver is three
// quarters of the ring behind; receivers that do not pace, and publishers
// that do not wait, are not held.
TEST(Broadcast, PacingReceiversHoldWaitingPublishers) {
  asio::io_context io;
  auto [tx, idle] = bc::channel<int>(8);  // `idle` never reads and never paces
  auto paced = tx.subscribe();
  paced.pace_publishers(true);
  int resumed = 0;
  const auto wait = [&] { bc::async_wait_room(tx, asio::bind_executor(io, [&resumed] { ++resumed; })); };

  for (int i = 0; i < 5; ++i) ASSERT_FALSE(tx.send(i));
  EXPECT_TRUE(tx.has_room());
  ASSERT_FALSE(tx.send(5));  // six behind: the limit of a ring of 8
  EXPECT_FALSE(tx.has_room());
  wait();
  wait();
  io.poll();
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(*paced.try_recv().value, 0);  // five behind: both go on
  io.restart();
  io.poll();
  EXPECT_EQ(resumed, 2);

  // A send that does not wait is taken even past the limit; a lag is still reported.
  for (int i = 6; i < 12; ++i) ASSERT_FALSE(tx.send(i));
  EXPECT_FALSE(tx.has_room());
  EXPECT_EQ(paced.try_recv().status, bc::RecvStatus::Lagged);
  while (paced.try_recv().status == bc::RecvStatus::Ok) {}
  EXPECT_TRUE(tx.has_room());

  // A receiver that stops pacing, or goes, lets the waiters go on.
  for (auto leave : {0, 1}) {
    auto r = std::make_unique<bc::Receiver<int>>(tx.subscribe());
    r->pace_publishers(true);
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(tx.send(i));
    while (paced.try_recv().status == bc::RecvStatus::Ok) {}
    EXPECT_FALSE(tx.has_room());
    wait();
    io.restart();
    io.poll();
    const int before = resumed;
    if (leave)
      r.reset();
    else
      r->pace_publishers(false);
    io.restart();
    io.poll();
    EXPECT_EQ(resumed, before + 1) << "leave " << leave;
  }
  (void)idle;
}

// Publishers on a pool that wait for room before each send, and a pacing
// receiver that now and then stalls: the receiver gets every value, no lag.
TEST(Broadcast, WaitingPublishersLoseNothingForAPacingReceiver) {
  constexpr int kPublishers = 4, kEach = 20000;
  auto [tx, rx] = bc::channel<std::pair<int, int>>(64);
  rx.pace_publishers(true);
  asio::thread_pool pool(4);
  for (int p = 0; p < kPublishers; ++p)
    asio::co_spawn(
        pool,
        [tx = tx, p]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            if (!tx.has_room()) co_await bc::async_wait_room(tx, asio::use_awaitable);
            (void)tx.send({p, i});
          }
        },
        asio::detached);
  std::vector<int> next(kPublishers, 0);
  int lags = 0, out_of_order = 0, got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got < kPublishers * kEach && std::chrono::steady_clock::now() < deadline) {
    auto r = rx.recv_for(std::chrono::milliseconds(100));
    if (r.status == bc::RecvStatus::Lagged) ++lags;
    if (r.status != bc::RecvStatus::Ok) continue;
    auto [p, i] = *r.value;
    if (i != next[p]++) ++out_of_order;
    if (++got % 5000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pool.join();
  EXPECT_EQ(got, kPublishers * kEach);
  EXPECT_EQ(lags, 0);
  EXPECT_EQ(out_of_order, 0);
}

// A receiver woken after its sender's handler: the wake still waits for that
// handler, but the receiver's strand serves other work meanwhile (a long
// publisher on the same loop never holds what else runs on that strand).
TEST(Broadcast, AWakeAfterTheSenderLeavesTheStrandFree) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  auto [tx, rx] = bc::channel<int>(8);
  rx.wake_after_sender(true);
  asio::thread_pool pool(3);
  auto strand = asio::make_strand(pool.get_executor());
  std::atomic<bool> sent{false};
  std::atomic<Clock::rep> received{0}, sender_done{0}, probe_ran{0};
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto r = co_await bc::async_recv(rx, asio::use_awaitable);
        EXPECT_EQ(r.status, bc::RecvStatus::Ok);
        received = Clock::now().time_since_epoch().count();
      },
      asio::detached);
  // Once the receive waits, a handler of the same pool sends, then goes on for 400 ms.
  while (rx.position()->shared->waiting.load() == 0) std::this_thread::sleep_for(1ms);
  asio::post(pool, [&, tx = &tx] {
    ASSERT_FALSE(tx->send(1));
    sent = true;
    std::this_thread::sleep_for(400ms);
    sender_done = Clock::now().time_since_epoch().count();
  });
  while (!sent) std::this_thread::sleep_for(1ms);
  const auto posted = Clock::now();
  asio::post(strand, [&] { probe_ran = Clock::now().time_since_epoch().count(); });
  pool.join();
  // Far below the sender's 400 ms: the strand was free.
  EXPECT_LT(Clock::time_point(Clock::duration(probe_ran.load())) - posted, 200ms);
  EXPECT_GE(received.load(), sender_done.load());
}

}  // namespace broadcast_test
