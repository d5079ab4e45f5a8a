// One publisher, N receiver threads: small DeviceRecordableUpdated events and
// full 4 KB interface events. Items/s counts deliveries (events x receivers).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "orv_events/events.hpp"

using namespace orv_events::events;

namespace {

GlobalEvent small_event() {
  messages::DeviceRecordableUpdatedMessage m;
  m.user_id = common::types::user::UserId::user(1);
  m.device_id = 3;
  common::json::Json v = common::json::Json::object();
  v["v0"] = {1700000000000, 7.25};
  v["v1"] = {1700000000000, 7.5};
  v["v2"] = {1700000000000, 7.75};
  m.data.emplace_back(3, std::move(v));
  return GlobalEvent(std::move(m));
}

GlobalEvent big_event() {
  common::interface::Message m;
  std::vector<std::uint8_t> bytes(4096, 0xab);
  (void)m.write_data(bytes);
  return GlobalEvent::send_interface_data(common::interface::InterfaceMessage(common::interface::SerialMessage{m}));
}

// Each receiver's count of received events, on its own cache line.
struct alignas(64) Progress {
  std::atomic<std::uint64_t> n{0};
};

// `paced`: the publisher never runs more than half the ring ahead of the
// slowest receiver, so nothing is lost and items/s is the delivered rate.
void run(benchmark::State& state, const GlobalEvent& proto, bool paced = false) {
  const int receivers = static_cast<int>(state.range(0));
  std::vector<Progress> progress(static_cast<size_t>(receivers));
  GlobalChannels ch(GlobalChannels::kServerCapacity);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::thread> threads;
  std::vector<GlobalChannels> holders;
  for (int i = 0; i < receivers; ++i) holders.push_back(ch.clone());
  for (int i = 0; i < receivers; ++i)
    threads.emplace_back(
        [&h = holders[static_cast<size_t>(i)], &p = progress[static_cast<size_t>(i)], &stop, &delivered] {
          std::uint64_t n = 0;
          for (;;) {
            auto r = h.receiver.recv_for(std::chrono::milliseconds(20));
            if (r.status == orv_events::broadcast::RecvStatus::Ok) {
              if (r.value->kind() == GlobalEvent::Kind::Shutdown) break;
              ++n;
              p.n.store(n, std::memory_order_release);
            } else if (r.status == orv_events::broadcast::RecvStatus::Empty && stop) {
              break;
            }
          }
          delivered += n;
        });
  // Events are prepared ahead (building them is not the channel's cost) and
  // distinct, as in the server: one shared event would make every receiver
  // fight over a single reference count.
  std::vector<std::shared_ptr<const GlobalEvent>> pool;
  for (int i = 0; i < 8192; ++i) pool.push_back(std::make_shared<const GlobalEvent>(proto));
  size_t next = 0;
  std::uint64_t sent = 0;
  std::uint64_t slowest = 0;  // a lower bound of every receiver's count
  const std::uint64_t window = GlobalChannels::kServerCapacity / 2;
  for (auto _ : state) {
    while (paced && sent - slowest >= window) {
      std::uint64_t low = sent;
      for (auto& p : progress) low = std::min(low, p.n.load(std::memory_order_acquire));
      if (low == slowest) std::this_thread::yield();
      slowest = low;
    }
    benchmark::DoNotOptimize(ch.sender.try_send_shared(pool[next]));
    ++sent;
    next = (next + 1) % pool.size();
  }
  (void)ch.send(GlobalEvent::shutdown());
  stop = true;
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered.load()));
  state.counters["lost_pct"] = 100.0 * (1.0 - static_cast<double>(delivered.load()) /
                                                  (static_cast<double>(state.iterations()) * receivers));
}

void BM_SmallEvents(benchmark::State& state) { run(state, small_event()); }
void BM_InterfaceEvents(benchmark::State& state) { run(state, big_event()); }
void BM_SmallEventsNoLoss(benchmark::State& state) { run(state, small_event(), true); }
void BM_InterfaceEventsNoLoss(benchmark::State& state) { run(state, big_event(), true); }

// Building and sending a fresh event each time (what a publisher pays).
void BM_SendFreshSmallEvent(benchmark::State& state) {
  GlobalChannels ch(GlobalChannels::kServerCapacity);
  std::vector<GlobalChannels> holders;
  for (int i = 0; i < state.range(0); ++i) holders.push_back(ch.clone());
  const auto proto = small_event();
  for (auto _ : state) benchmark::DoNotOptimize(ch.send(proto));
}

}  // namespace

BENCHMARK(BM_SmallEvents)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_InterfaceEvents)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_SmallEventsNoLoss)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_InterfaceEventsNoLoss)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_SendFreshSmallEvent)->Arg(1)->Arg(4)->Arg(16);
