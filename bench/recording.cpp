// Recording step of one device update: the policy check per quantity and the
// stream's JSON, for a six-channel peristaltic pump.

#include <benchmark/benchmark.h>

#include "common/json/json.hpp"
#include "orv_types/recordable/types.hpp"

namespace {
using namespace orv_types::recordable;

struct Channel {
  Recordable<double> md;
  Recordable<float> mm;
  Recordable<std::uint8_t> d, m;
};

std::vector<Channel> channels(RecordableType kind) {
  std::vector<Channel> out(6);
  for (auto& c : out) {
    c.mm.record = c.md.record = c.d.record = c.m.record = true;
    c.mm.kind = kind;
    c.md.kind = c.d.kind = c.m.kind = kind;
  }
  return out;
}

types::RecordableStream build(std::vector<Channel>& ch, std::int64_t now, float v) {
  types::pump::peristaltic::Stream s;
  s.entries.resize(ch.size());
  for (std::size_t i = 0; i < ch.size(); ++i) {
    s.entries[i].md = ch[i].md.update(now, v * 2.0);
    s.entries[i].mm = ch[i].mm.update(now, v);
    s.entries[i].d = ch[i].d.update(now, 1);
    s.entries[i].m = ch[i].m.update(now, 0);
  }
  return s;
}

// Every value recorded: policy, stream and JSON text each time.
void BM_RecordEverytime(benchmark::State& state) {
  auto ch = channels(RecordableType::everytime());
  std::int64_t now = 1'700'000'000'000;
  for (auto _ : state) {
    ++now;
    auto s = build(ch, now, static_cast<float>(now % 100));
    if (s.has_data()) benchmark::DoNotOptimize(common::json::dump(*s.to_json()));
  }
}
BENCHMARK(BM_RecordEverytime);

// A steady stream under OnChange: the policy drops everything, no JSON is built.
void BM_RecordOnChangeSteady(benchmark::State& state) {
  auto ch = channels(RecordableType::on_change());
  std::int64_t now = 1'700'000'000'000;
  for (auto _ : state) {
    auto s = build(ch, ++now, 1.0f);
    if (s.has_data()) benchmark::DoNotOptimize(common::json::dump(*s.to_json()));
  }
}
BENCHMARK(BM_RecordOnChangeSteady);

}  // namespace
