// Encode + decode of small device protocol frames.
#include <benchmark/benchmark.h>

#include "orv_protocol/command/pump.hpp"
#include "orv_protocol/command/types/pump_syringe.hpp"
#include "orv_protocol/protocol/v1.hpp"

namespace {

using namespace orv_protocol;
namespace v1 = orv_protocol::protocol::v1;

// One-channel syringe pump status: 11 header bytes + 14 payload bytes = 25.
command::types::pump::syringe::tricontinent::status::Commands status_record() {
  return {{{0x0145, 250.0f, 12.5f, 100}}};
}

command::pump::start::Commands start_record() {
  // Twelve entries whose first field alternates 0 and 1 and whose fourth runs from 10.0 to 21.0,
  // so the entries are not all alike.
  command::pump::start::Commands s;
  for (int ch = 0; ch < 12; ++ch)
    s.entries.push_back(command::pump::start::Command{uint8_t(ch % 2), 1, 3, 10.0f + float(ch), 5.0f, uint8_t(4)});
  return s;
}

// The payload is moved into the frame, so it has to be encoded anew on each pass. T is also what
// the frame is decoded back into.
template <class T>
void round_trip(benchmark::State& state, const T& record, uint16_t command) {
  // Lives outside the loop so the last frame's size can be reported; the record and command do not
  // change between passes.
  size_t frame_len = 0;
  for (auto _ : state) {
    auto payload = encode_payload(record);
    auto frame = std::move(*payload).to_v1_protocol(5, command);
    auto parsed = v1::parse_command(frame->span());
    auto decoded = v1::decode_payload<T>(*parsed);
    benchmark::DoNotOptimize(decoded);
    frame_len = frame->size();
  }
  state.counters["frame_bytes"] = double(frame_len);
  // kIsRate makes the library divide the iteration count by the measured time.
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StatusFrame(benchmark::State& state) { round_trip(state, status_record(), 6); }
void BM_Start12Frame(benchmark::State& state) { round_trip(state, start_record(), 256); }

BENCHMARK(BM_StatusFrame);
BENCHMARK(BM_Start12Frame);

}  // namespace
