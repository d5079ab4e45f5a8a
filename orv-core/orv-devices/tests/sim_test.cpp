/*
 * Checks how simulated readings drift with time and how their changes reach the recorded streams.
 * The first test drives one Signal by hand over two instants a second apart. The other two work on
 * whole devices: they write live values or send ticks, then ask for a recordable stream. Recording
 * is switched on before the first stream is taken, and that stream sets the baseline against which
 * later ones count as changed or unchanged.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include "orv_devices/mass_flow/meter.hpp"
#include "orv_devices/sim.hpp"
#include "orv_devices/valve/pinch.hpp"
#include "orv_param/sim_param.hpp"
#include "support.hpp"

namespace sim_test {

namespace {

using orv_devices::sim::Instant;
using orv_devices::sim::Signal;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();

Instant at(int ms) { return Instant(std::chrono::milliseconds(ms)); }

TEST(SimSignal, AStepThatIsNotFiniteKeepsTheReading) {
  struct Case {
    const char* name;
    std::optional<float> roc;
    std::optional<float> noise;
    float min, max;
    float want;  // the reading after a step of one second from 5
    bool finite;
  };
  // The limits decide whether an overflow counts: with an open range the step is dropped and 5
  // stays, while with 0 to 10 the same rate is clamped to 10 and reported as finite. Clamping
  // therefore comes before the test for finiteness.
  const Case cases[] = {
      {"roc not finite", kInf, std::nullopt, -kInf, kInf, 5.0f, false},
      {"roc times time overflows", kMax, std::nullopt, -kInf, kInf, 5.0f, false},
      {"roc of the opposite sign", -kInf, std::nullopt, -kInf, kInf, 5.0f, false},
      {"clamped overflow stays in range", kMax, std::nullopt, 0.0f, 10.0f, 10.0f, true},
      // A finite noise whose doubled range overflows counts as none.
      {"noise range overflows", std::nullopt, kMax, -kInf, kInf, 5.0f, true},
      {"noise of zero", std::nullopt, 0.0f, -kInf, kInf, 5.0f, true},
      {"finite drift", 2.0f, std::nullopt, -kInf, kInf, 7.0f, true},
  };
  orv_devices::sim::Rng rng(7);
  for (const auto& c : cases) {
    Signal s{{}, c.roc, c.noise, c.min, c.max};
    float v = 5.0f;
    // The first update has no earlier instant to measure from, so it leaves 5 alone and only
    // starts the ticker. The next one then covers exactly one second.
    s.update(v, at(0), rng);
    ASSERT_EQ(v, 5.0f) << c.name;
    const bool finite = s.update(v, at(1000), rng);
    EXPECT_EQ(v, c.want) << c.name;
    EXPECT_EQ(finite, c.finite) << c.name;
    // The ticker moves on even when the step was dropped, so the next step does not cover the same
    // second again.
    EXPECT_EQ(s.ticker.last, at(1000)) << c.name;
  }
}

// On change, a stream holds exactly the channels that changed, whichever
// channel changes first, and nothing at all when none did.
TEST(SimSignal, AStreamHoldsOnlyTheChangedChannels) {
  auto m = orv_devices::mass_flow::meter::MassFlowMeter::make(3, common::interface::Interface::Sim);
  auto v = orv_devices::valve::pinch::PinchValve::make(3, common::interface::Interface::Sim, false);
  m.update_recordable(true);
  v.update_recordable(true);
  struct Step {
    std::vector<std::size_t> changed;
    const char* meter;
    const char* valve;
  };
  // The first stream holds all three channels because nothing was recorded before it. At time 3
  // channel 2 goes from 1 to 2 on the meter and from 1 to 0.5 on the valve. The values are exact
  // in binary, so the dumped text can be compared as it is.
  const Step steps[] = {
      {{}, R"({"v0":[1,1.0],"v1":[1,1.0],"v2":[1,1.0]})", R"({"p0":[1,1.0],"p1":[1,1.0],"p2":[1,1.0]})"},
      {{}, "{}", "{}"},
      {{2}, R"({"v2":[3,2.0]})", R"({"p2":[3,0.5]})"},
      {{0, 2}, R"({"v0":[4,2.0],"v2":[4,3.0]})", R"({"p0":[4,0.5],"p2":[4,0.25]})"},
  };
  for (auto& l : m.device.live) l.ml_min = 1.0f;
  for (auto& l : v.device.live) l.pct_open = 1.0f;
  std::int64_t t = 1;
  for (const auto& s : steps) {
    for (auto i : s.changed) {
      m.device.live[i].ml_min = *m.device.live[i].ml_min + 1.0f;
      v.device.live[i].pct_open /= 2.0f;
    }
    const auto ms = m.to_recordable_stream(t);
    const auto vs = v.to_recordable_stream(t);
    EXPECT_EQ(ms.has_data(), !s.changed.empty() || t == 1) << t;
    EXPECT_EQ(vs.has_data(), !s.changed.empty() || t == 1) << t;
    EXPECT_EQ(ms.to_json()->dump(), s.meter) << t;
    EXPECT_EQ(vs.to_json()->dump(), s.valve) << t;
    ++t;
  }
}

// A probe whose step overflows keeps its reading and records nothing new.
TEST(SimSignal, AProbeKeepsItsReadingAndRecordsNothingNew) {
  auto m = orv_devices::mass_flow::meter::MassFlowMeter::make(2, common::interface::Interface::Sim);
  m.device.live[0].ml_min = 3.0f;
  m.device.live[1].ml_min.reset();
  for (auto& e : m.device.emulated) {
    e.signal.roc = kInf;
    e.signal.noise.reset();
    e.signal.min = -kInf;
    e.signal.max = kInf;
  }
  m.update_recordable(true);
  (void)m.to_recordable_stream(0);  // the first value is recorded
  // This is a copy, so later streams can be compared with the state just after the first value.
  const auto recorded = m.device.recorded;
  ASSERT_EQ(recorded[0].v.last_value, 3.0f);
  for (int t : {0, 1000, 2000}) {
    ASSERT_TRUE(m.update(tick_at(t)));
    EXPECT_EQ(m.device.live[0].ml_min, 3.0f) << t;
    EXPECT_FALSE(m.device.live[1].ml_min) << t;  // never set: stays absent
    (void)m.to_recordable_stream(t + 1);
    EXPECT_EQ(m.device.recorded, recorded) << t;
  }

  // Simulation parameters that are not finite f32 are skipped like non-numbers.
  orv_param::SimParam roc;
  roc.key = "roc";
  roc.index = 0;
  // 1e39 is finite as a double but above the largest float, about 3.4e38.
  roc.value = Json(1e39);
  orv_param::SimParam value = roc;
  value.key = "value";
  value.value = Json(-1e39);
  orv_param::SimParam ok = roc;
  ok.key = "noise";
  ok.value = Json(0.5);
  m.set_sim_params({roc, value, ok});
  // The rate and value from before the call survive, while the noise from the same list is
  // applied: one bad entry does not discard the others.
  EXPECT_EQ(m.device.emulated[0].signal.roc, kInf);
  EXPECT_EQ(m.device.live[0].ml_min, 3.0f);
  EXPECT_EQ(m.device.emulated[0].signal.noise, 0.5f);
}

}  // namespace

}  // namespace sim_test
