// First-free inserts over a filling id range, and shared lookups.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "orv_util/concurrent_map.hpp"

namespace {

// Fills ids 0..n-1 one by one; time per insert should not grow with n.
void BM_FirstFreeFill(benchmark::State& s) {
  const auto n = static_cast<std::uint64_t>(s.range(0));
  for (auto _ : s) {
    orv_util::ConcurrentMap<std::uint64_t, int> m;
    for (std::uint64_t i = 0; i < n; ++i)
      benchmark::DoNotOptimize(m.insert_first_free(0, UINT64_MAX, [](std::uint64_t) { return 0; }));
  }
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations() * n));
}
BENCHMARK(BM_FirstFreeFill)->Arg(254)->Arg(4096)->Arg(65535);

// Remove one id and take it again in a full 1..254 device range.
void BM_FirstFreeReuse(benchmark::State& s) {
  orv_util::ConcurrentMap<std::uint8_t, int> m;
  while (m.insert_first_free(1, 254, [](std::uint8_t) { return 0; })) {}
  std::uint8_t id = 1;
  for (auto _ : s) {
    m.remove(id);
    benchmark::DoNotOptimize(m.insert_first_free(1, 254, [](std::uint8_t) { return 0; }));
    id = static_cast<std::uint8_t>(id % 254 + 1);
  }
}
BENCHMARK(BM_FirstFreeReuse);

orv_util::ConcurrentMap<std::uint8_t, std::shared_ptr<int>>& shared_map() {
  static auto* m = [] {
    auto* p = new orv_util::ConcurrentMap<std::uint8_t, std::shared_ptr<int>>;
    for (int i = 1; i <= 254; ++i) p->insert(static_cast<std::uint8_t>(i), std::make_shared<int>(i));
    return p;
  }();
  return *m;
}

void BM_GetShared(benchmark::State& s) {
  auto& m = shared_map();
  std::uint8_t id = static_cast<std::uint8_t>(1 + s.thread_index());
  for (auto _ : s) {
    auto g = m.get(id);
    benchmark::DoNotOptimize(**g);
    id = static_cast<std::uint8_t>(id % 254 + 1);
  }
}
BENCHMARK(BM_GetShared)->Threads(1)->Threads(4);

}  // namespace
