// Pump models: one simulation tick of a six-channel peristaltic pump with
// every channel running, and a six-channel start action turned into a frame.

#include <benchmark/benchmark.h>

#include <chrono>

#include "orv_devices/pump/peristaltic/pump.hpp"

namespace {
using common::interface::Interface;
namespace per = orv_devices::pump::peristaltic;

common::json::Json start_action() {
  return *common::json::parse(
      R"({"device_id":3,"action":3,"command":{"commands":[[0,1,3,1.0,null,null],[0,2,3,2.0,null,null],[1,1,3,3.0,1000.0,4],[1,2,4,60.0,1000.0,4],[0,1,1,500.0,null,null],[0,1,0,24.0,null,null]]}})");
}

void SimTick(benchmark::State& state) {
  auto p = per::Pump::make(6, Interface::Sim, 0);
  if (!p.handle_action(start_action(), 3)) state.SkipWithError("start failed");
  auto t = common::interface::Instant {};
  for (auto _ : state) {
    t += std::chrono::milliseconds(10);
    auto r = p.update(common::interface::InterfaceMessage(common::interface::SimTick{t}));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(SimTick);

void StepperStartFrame(benchmark::State& state) {
  auto p = per::Pump::make(6, Interface::Serial, 0);
  const auto a = start_action();
  for (auto _ : state) {
    auto r = p.handle_action(a, 3);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(StepperStartFrame);

}  // namespace

BENCHMARK_MAIN();
