/*
 * Checks how calibration points become quadratic fits for optical density and McFarland values,
 * and how a channel's configuration uses them to predict. Points are placed in slots,
 * fit_polynomials derives the coefficients, and predict_od evaluates them. Points and coefficients
 * are stored side by side, so changed points take effect only after a new fit.
 */
#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "orv_devices/optical_density/config.hpp"
#include "orv_test/log.hpp"

namespace od_config_test {

using namespace orv_devices::optical_density::types::orvane::config;

namespace {

// Fills slots from the front and leaves the rest at their defaults. The list must not be longer
// than the points array.
OrvaneConfig with_points(std::initializer_list<CalibrationPoint> pts) {
  OrvaneConfig c;
  size_t i = 0;
  for (auto p : pts) c.points[i++] = p;
  return c;
}

}  // namespace

// Optical density sees (1,1), (2,4) and (3,9), which is x squared; McFarland sees (2,4), (3,6) and
// (4,8), which is 2x.
TEST(OdConfig, FitsUseTheirOwnUsableSlots) {
  // od 0.0 in two slots leaves three points for the optical density; the
  // McFarland fit uses the slots whose McFarland value is set.
  auto c = with_points({{1, 1, 0}, {2, 4, 4}, {0, 0, 0}, {3, 9, 6}, {4, 0, 8}});
  c.fit_polynomials();
  EXPECT_EQ(c.od_tx_fit, (PolyFit{0, 0, 1}));
  EXPECT_EQ(c.od_tx_fit.predict(4), 16.0f);
  EXPECT_NEAR(c.mcfarland_tx_fit.p1, 2.0f, 1e-4);
  EXPECT_NEAR(c.mcfarland_tx_fit.predict(5), 10.0f, 1e-3);
}

TEST(OdConfig, ImpossibleFitsKeepCoefficientsAndLog) {
  const PolyFit old{1, 2, 3};
  // Two points are too few for a quadratic, and three at one tx value don't determine it; both log
  // an error. One point or none is skipped silently.
  const std::pair<std::vector<CalibrationPoint>, const char*> cases[] = {
      {{{1, 1, 0}, {2, 4, 0}}, "The number of data points must be greater than the degree of the polynomial."},
      {{{1000, 1, 0}, {1000, 2, 0}, {1000, 3, 0}}, "No unique solution found."},
      {{{1000, 1, 0}}, ""},
      {{}, ""},
  };
  for (const auto& [pts, text] : cases) {
    orv_test::LogCapture log("orv_devices::optical_density::types::orvane::config");
    OrvaneConfig c;
    for (size_t i = 0; i < pts.size(); ++i) c.points[i] = pts[i];
    // Recognisable values are set before fitting, so that a reset to zero would show.
    c.od_tx_fit = old;
    c.fit_polynomials();
    EXPECT_EQ(c.od_tx_fit, old) << text;
    if (*text)
      EXPECT_NE(log.text().find(std::string("error ") + text), std::string::npos) << log.text();
    else
      EXPECT_EQ(log.text(), "");
  }
}

TEST(OdConfig, ChannelsUpdateFromStoredSetsAndPredict) {
  auto cfg = new_orvane(common::interface::OrvaneProtocol::V1, 2);
  // An existing channel without calibration predicts 0, while a channel out of range gives no
  // value.
  EXPECT_EQ(predict_od(cfg, 0, 1234.0f), 0.0f);
  EXPECT_FALSE(predict_od(cfg, 2, 1.0f).has_value());
  StoredConfig stored;
  // Set 1 belongs to channel 1. Its quadratic passes through all three points, so predictions
  // there return the stored 2, 3 and 5.
  stored.sets[1].points = {{{1000, 2, 1}, {2000, 3, 2}, {3000, 5, 3}, {0, 0, 0}, {0, 0, 0}}};
  update_from_orvane_commands(cfg, stored);
  EXPECT_EQ(std::get<0>(cfg).data[1].points[2].od, 5.0f);
  for (float x : {1000.0f, 2000.0f, 3000.0f})
    EXPECT_NEAR(*predict_od(cfg, 1, x), x == 1000 ? 2 : x == 2000 ? 3 : 5, 1e-3);
  EXPECT_EQ(predict_od(cfg, 0, 5.0f), 0.0f);

  const std::string text = common::json::to_string(cfg);
  EXPECT_EQ(text.rfind(R"({"type":"Orvane","config":{"protocol":0,"data":[{"points":[{"tx":0.0,)", 0), 0u) << text;
  auto back = common::json::from_str<Config>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, cfg);
  // An object with no points and no McFarland fit is refused, not filled up with defaults.
  EXPECT_FALSE(
      common::json::from_str<OrvaneConfig>(R"({"points": [], "od_tx_fit": {"p0":0,"p1":0,"p2":0}})").has_value());
}

}  // namespace od_config_test
