// Reading and writing a typical record, and the strict parser against the plain one.
#include <benchmark/benchmark.h>

#include "common/json/json.hpp"
#include "common/toml/toml.hpp"

namespace {

// Times JSON and TOML conversion of one small nested record. The Record specializations tie text
// keys to the members of Channel and Device. text() serializes a sample Device once; the parse and
// read benchmarks consume that string, and the write benchmarks first read it back into a Device,
// so all of them work on the same data.
struct Channel {
  std::string name;
  std::optional<double> rate;
  std::vector<float> points;
};

struct Device {
  std::uint8_t device_id = 0;
  std::string type;
  std::optional<std::uint64_t> user_id;
  std::int16_t kind = 0;
  std::vector<Channel> channels;
};

}  // namespace

// A specialization of a common::json template cannot sit in the unnamed namespace, which is
// therefore closed and reopened around these two. They must also come before the first conversion
// that uses them, in text().
template <>
struct common::json::Record<Channel> {
  static constexpr std::string_view name = "Channel";
  static constexpr auto fields = std::make_tuple(field("name", &Channel::name), optional("rate", &Channel::rate),
                                                 field("points", &Channel::points));
};
template <>
struct common::json::Record<Device> {
  static constexpr std::string_view name = "Device";
  static constexpr auto fields = std::make_tuple(field("device_id", &Device::device_id), field("type", &Device::type),
                                                 optional("user_id", &Device::user_id), field("kind", &Device::kind),
                                                 field("channels", &Device::channels));
};

namespace {

// The string is built on the first call; later calls return the same one, so its size is stable
// for the byte counts.
const std::string& text() {
  static const std::string t = [] {
    Device d{7, "peristaltic_pump", 12, 0, {}};
    // Gives ch0 to ch5 with rates from 0 to 6.25.
    for (int i = 0; i < 6; ++i) d.channels.push_back({"ch" + std::to_string(i), 1.25 * i, {0.1f, 0.2f, 0.3f, 0.4f}});
    return common::json::to_string(d);
  }();
  return t;
}

void BM_ParseStrict(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(common::json::parse(text()));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * text().size()));
}
void BM_ParsePlain(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(common::json::Json::parse(text()));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * text().size()));
}
void BM_ReadRecord(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(common::json::from_str<Device>(text()));
}
void BM_WriteRecord(benchmark::State& s) {
  // Read before the loop, so only writing is timed. The unchecked dereference relies on text()
  // being readable as a Device.
  const Device d = *common::json::from_str<Device>(text());
  for (auto _ : s) benchmark::DoNotOptimize(common::json::to_string(d));
}
void BM_WriteToml(benchmark::State& s) {
  const Device d = *common::json::from_str<Device>(text());
  for (auto _ : s) benchmark::DoNotOptimize(common::toml::to_string(d));
}

BENCHMARK(BM_ParseStrict);
BENCHMARK(BM_ParsePlain);
BENCHMARK(BM_ReadRecord);
BENCHMARK(BM_WriteRecord);
BENCHMARK(BM_WriteToml);

}  // namespace
