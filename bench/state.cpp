// Live record of one user and the push frame built from it, the work a room
// does for every client each live interval.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/handlers/frame.hpp"
#include "orv_app_lib/state/state.hpp"

namespace {

using common::types::user::UserId;

// Kinds alternate by index, starting with test_device at 0, so n = 20 gives ten of each kind and n
// = 1 a single test_device. A refused add aborts the process, so a benchmark never times a setup
// smaller than the one it asked for.
orv_app_lib::state::AppState with_devices(int n) {
  orv_app_lib::state::AppState s(64, common::system::SystemSettings::default_settings());
  for (int i = 0; i < n; ++i) {
    auto kind = i % 2 ? "solenoid_valve" : "test_device";
    if (!s.setup(UserId::lab()).add_sim_device(kind, UserId::lab(), true)) std::abort();
  }
  return s;
}

void LiveStream(benchmark::State& st) {
  auto s = with_devices(static_cast<int>(st.range(0)));
  auto user = s.user_state(UserId::lab());
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto text = user.to_live_stream();
    // Overwritten on each pass, not summed, so the counter shows the size of one frame.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(LiveStream)->Arg(1)->Arg(20);

void PushFrame(benchmark::State& st) {
  auto s = with_devices(20);
  // Built once before the loop, so only the wrapping into a frame is timed.
  const auto payload = *s.user_state(UserId::lab()).to_live_stream();
  for (auto _ : st) {
    auto frame = orv_app_lib::handlers::generate_websocket_tx_message("setup_refreshed", payload);
    benchmark::DoNotOptimize(frame);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * payload.size()));
}
BENCHMARK(PushFrame);

void UserLookup(benchmark::State& st) {
  auto s = with_devices(0);
  // Ids 0 to 99 exist before timing starts, and i++ % 100 cycles through the same range. With
  // Threads(4) each thread runs this whole function, so s and i belong to one thread.
  for (int i = 0; i < 100; ++i) s.create_user_state(UserId::user(static_cast<std::uint64_t>(i)));
  std::uint64_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(s.get_device_list(UserId::user(i++ % 100)));
}
BENCHMARK(UserLookup)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
