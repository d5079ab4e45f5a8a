/*
 * Turns stored calibration points into per-channel quadratics and evaluates them for a transmitted
 * reading. update_from_orvane_commands copies the points in and then refits, while predict_od and
 * predict_mcfarland read only the coefficients, so new points have no effect until fit_polynomials
 * has run.
 */
#include "orv_devices/optical_density/config.hpp"

#include <cmath>

#include "orv_polyfit/polyfit.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_devices::optical_density::types::orvane::config");

namespace orv_devices::optical_density::types::orvane::config {

// Fewer than two points returns without a log entry, unlike a failed fit; either way the
// coefficients stay as they were.
void PolyFit::fit(const std::vector<float>& xs, const std::vector<float>& ys) {
  if (xs.size() < 2 || ys.size() < 2) return;
  auto p = orv_polyfit::fit_quadratic(xs, ys);
  if (!p) {
    orv_util::log::caused(*ORV_LOG, spdlog::level::err, "{}", p.error());
    return;
  }
  p0 = (*p)[0];
  p1 = (*p)[1];
  p2 = (*p)[2];
}

// Until a fit succeeds the coefficients are all 0 and so is the result for a finite x. With p0 =
// 1, p1 = 2, p2 = 3 and x = 2, lin is 5, quad is 12 and the result is 17.
float PolyFit::predict(float x) const {
  const float lin = p0 + p1 * x;
  const float sq = x * x;
  const float quad = p2 * sq;
  return lin + quad;
}

std::pair<std::vector<float>, std::vector<float>> collect_points_for_fit(const std::array<CalibrationPoint, 5>& points,
                                                                         float CalibrationPoint::*value) {
  // std::isnormal is false for 0 as well as for NaN and infinity, so a point with od 0 and
  // mcfarland 0.5 is left out of the od fit but can still serve the McFarland fit.
  std::pair<std::vector<float>, std::vector<float>> out;
  for (const auto& p : points)
    if (std::isnormal(p.tx) && std::isnormal(p.*value)) {
      out.first.push_back(p.tx);
      out.second.push_back(p.*value);
    }
  return out;
}

void OrvaneConfig::fit_polynomials() {
  auto od = collect_points_for_fit(points, &CalibrationPoint::od);
  od_tx_fit.fit(od.first, od.second);
  auto mf = collect_points_for_fit(points, &CalibrationPoint::mcfarland);
  mcfarland_tx_fit.fit(mf.first, mf.second);
}

Config new_orvane(common::interface::OrvaneProtocol protocol, std::size_t channels) {
  ConfigT<std::vector<OrvaneConfig>> c;
  c.protocol = protocol;
  c.data.assign(channels, OrvaneConfig::make());
  return Config(std::move(c));
}

std::optional<float> predict_od(const Config& c, std::size_t channel, float tx) {
  const auto& data = std::get<0>(c).data;
  // Empty only when the channel does not exist; a channel that was never fitted still gives a
  // number.
  if (channel >= data.size()) return std::nullopt;
  return data[channel].od_tx_fit.predict(tx);
}

std::optional<float> predict_mcfarland(const Config& c, std::size_t channel, float tx) {
  const auto& data = std::get<0>(c).data;
  if (channel >= data.size()) return std::nullopt;
  return data[channel].mcfarland_tx_fit.predict(tx);
}

void update_from_orvane_commands(Config& c, const std::optional<StoredConfig>& stored) {
  auto& data = std::get<0>(c).data;
  if (stored)
    for (std::size_t k = 0; k < 3 && k < data.size(); ++k) data[k].points = stored->sets[k].points;
  // Must follow the copy above, since the fits read the points; it also runs when nothing was
  // stored.
  for (auto& d : data) d.fit_polynomials();
}

}  // namespace orv_devices::optical_density::types::orvane::config
