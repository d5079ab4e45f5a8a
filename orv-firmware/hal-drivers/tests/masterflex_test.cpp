/*
 * Checks the Masterflex flow calibration, its repair on init, the averaging of the MCP3201
 * converter and the debug text of the pump status. The calibration joins two points by a line for
 * each direction, sent and received, and conversions use the derived slopes and offsets. Volumes
 * are handled as counts summed over milliseconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hal_drivers/adc/mcp3201.hpp"
#include "hal_drivers/pump/peristaltic/masterflex.hpp"

namespace masterflex_test {

using hal_drivers::pump::peristaltic::masterflex::Status;
using hal_drivers::pump::peristaltic::masterflex::config::MioConfig;

TEST(MioConfig, DefaultCalibrationConversions) {
  MioConfig c;
  // The line through 0 → 1000 and 150 → 4000 gives 20 counts per ml/min, so -10 gives 800 and 0.1
  // gives 1002. Results are held within 16 bits, and NaN becomes 0.
  struct {
    float ml_min;
    uint16_t count;
  } cases[] = {{150.0f, 4000},    {0.0f, 1000},  {-10.0f, 800}, {0.1f, 1002},
               {3226.75f, 65535}, {1e9f, 65535}, {-1e9f, 0},    {std::nanf(""), 0}};
  for (const auto& k : cases) EXPECT_EQ(c.ml_min_to_tx_adc(k.ml_min), k.count) << k.ml_min;
  // The received line has its own slope, (150 - 7.6) / (3961 - 986) ≈ 0.047866, so zero flow lies
  // at 986 - 7.6 / 0.047866 ≈ 827.
  EXPECT_EQ(c.get_rx_adc_offset(), 827);
  EXPECT_NEAR(c.rx_adc_to_ml_min(986), 7.6, 1e-3);
  EXPECT_NEAR(c.rx_adc_to_ml_min(3961), 150.0, 1e-3);
  EXPECT_NEAR(c.rx_adc_to_ml_min(0), -39.595, 1e-3);
  EXPECT_NEAR(*c.tx_offset_ml_min, -50.0, 1e-4);
  EXPECT_EQ(c.ml_min_to_rx_adc(7.6f), 986);
  EXPECT_NEAR(c.tx_adc_to_ml_min(4000), 150.0, 1e-3);
}

TEST(MioConfig, AccumulatorUsesIntegerCountMinutesAndDoubleTarget) {
  MioConfig c;
  // 3 ml / 0.0478655 ≈ 62.6756 count-minutes, times 60000 ms gives 3760533. Negative and NaN
  // volumes give 0, and huge ones the largest 128-bit value.
  EXPECT_EQ(c.ml_to_accumulator_target(3.0), hal_drivers::u128{3760533});
  EXPECT_EQ(c.ml_to_accumulator_target(-1.0), hal_drivers::u128{0});
  EXPECT_EQ(c.ml_to_accumulator_target(std::nan("")), hal_drivers::u128{0});
  EXPECT_EQ(c.ml_to_accumulator_target(1e300), ~hal_drivers::u128{0});
  // 59999 count-ms is less than one count-minute: nothing dispensed yet.
  EXPECT_EQ(c.accumulator_to_ml(59999), 0.0);
  // Whole count-minutes only: 119999 / 60000 is 1, so the volume is one slope.
  EXPECT_DOUBLE_EQ(c.accumulator_to_ml(119999), static_cast<double>(*c.rx_slope_ml_min_per_adc));
}

TEST(MioConfig, InitRepairsNonFinitePointsAndDerivesOnlyWhenMissing) {
  MioConfig c;
  c.rx_adc_read_value_high = std::nanf("");
  c.tx_adc_write_value_low = std::numeric_limits<float>::infinity();
  c.init();
  EXPECT_EQ(c, MioConfig::with_defaults());

  MioConfig cached = MioConfig::with_defaults();
  cached.tx_slope_ml_min_per_adc = 1.0f;  // all six present: kept as cached
  // With the cached slope of 1 this is 10 / 1 + 1000; deriving it afresh would give 1200.
  EXPECT_EQ(cached.ml_min_to_tx_adc(10.0f), 1010);

  MioConfig flat;
  flat.rx_adc_read_value_low = flat.rx_adc_read_value_high;  // division by zero
  flat.calc_vals();
  EXPECT_TRUE(std::isinf(*flat.rx_slope_ml_min_per_adc));
  EXPECT_EQ(flat.ml_min_to_rx_adc(10.0f), 3961);  // f / inf + offset
  EXPECT_TRUE(std::isnan(flat.rx_adc_to_ml_min(5)));
}

TEST(Mcp3201, ZeroAveragingIsRefused) {
  hal_drivers::adc::mcp3201::MCP3201 adc;
  adc.set_averaging(10, std::chrono::microseconds(1));
  EXPECT_EQ(*adc.get_avg_adc_reading(), 0);
  // An average over no samples has no value, so the reading must fail and not divide by zero.
  adc.set_averaging(0, std::chrono::microseconds(1));
  EXPECT_FALSE(adc.get_avg_adc_reading());
}

TEST(MasterflexStatus, DebugNamesFieldsInOrder) {
  // The whole text is compared, so a renamed or reordered field fails here. Empty optionals print
  // as None, filled ones as Some(...).
  Status s;
  s.set_run_pending = 80;
  EXPECT_EQ(s.debug(),
            "Status { rx_adc_value: 0, running: false, speed: 0, speed_cache: 0, accumulator: 0, "
            "accumulator_target: None, accumulate: true, last_tick: None, direction: 0, "
            "rx_adc_offset: 0, set_run_pending: Some(80) }");
}

}  // namespace masterflex_test
