/*
 * Checks Alicat command texts and reply parsing, then a few defaults and small calculations of
 * other instruments. The Alicat parser keeps its buffer between calls, so the order of push and
 * parse matters.
 */
#include <gtest/gtest.h>

#include "hal_drivers/instruments.hpp"

namespace instruments_test {

namespace alicat = hal_drivers::pressure::controller::alicat;

TEST(Alicat, CommandTextsAndLines) {
  EXPECT_EQ(*alicat::streaming_interval('A', 50), "Aaw91=50\r");
  EXPECT_EQ(*alicat::setpoint('B', 2.5f), "B2.5\r");
  EXPECT_EQ(*alicat::setpoint_counts('A', 64000), "As64000\r");
  // Small values must be written out in plain decimals, without an exponent.
  EXPECT_EQ(*alicat::setpoint('A', 1e-5f), "A0.00001\r");
  EXPECT_FALSE(alicat::setpoint('A', 3.4e38f));  // over 32 characters

  alicat::Parser p;
  p.push("A +014.62 +025.00");
  EXPECT_FALSE(p.parse());  // no carriage return yet: kept
  p.push("\r");
  auto r = p.parse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->field, 'A');
  EXPECT_FLOAT_EQ(r->second_last, 14.62f);
  EXPECT_FLOAT_EQ(r->last, 25.0f);
  EXPECT_TRUE(p.buffer().empty());
  p.push("AB 1.0 x\r");
  // A complete line that does not parse stays in the buffer, unlike the good line above, which was
  // used up.
  EXPECT_FALSE(p.parse());
  EXPECT_FALSE(p.buffer().empty());
}

TEST(SmallInstruments, DefaultsAndScaling) {
  EXPECT_EQ(hal_drivers::mass_flow::sensirion::Slf3xTxdcr{}.flow_scale_factor, 500.0f);
  EXPECT_EQ(hal_drivers::pressure::transducer::hsc::HscTxdcr{}.output_max, 14745);
  hal_drivers::motor_control::tmc::tmc5130::FrequencyScalingData d{{0, 0}, {600000000, -100}};
  EXPECT_FLOAT_EQ(d.calc_scaling(50.0f), 0.5f);
  hal_drivers::storage::NopStorage s(16);
  uint8_t buf[2] = {7, 7};
  // The read succeeds without touching buf, which therefore keeps its 7s; offset 16 is refused in
  // a storage made with 16.
  EXPECT_TRUE(s.read(15, buf));
  EXPECT_EQ(buf[0], 7);
  EXPECT_FALSE(s.write(16, buf));
}

}  // namespace instruments_test
