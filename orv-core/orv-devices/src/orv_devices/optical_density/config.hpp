#pragma once
// Calibration of the optical-density probe: five stored points per channel
// and two quadratic fits (optical density and McFarland value against
// transmitted counts).

#include <array>
#include <optional>
#include <variant>
#include <vector>

#include "orv_devices/records.hpp"
#include "orv_protocol/command/sensors.hpp"

namespace orv_devices::optical_density::types::orvane::config {

using CalibrationPoint = orv_protocol::command::types::optical_density::orvane::config::CalibrationPoint;
using StoredConfig = orv_protocol::command::types::optical_density::orvane::config::StoredConfig;

struct PolyFit {
  float p0 = 0;
  float p1 = 0;
  float p2 = 0;
  // Least-squares quadratic; an impossible fit is logged and keeps the old
  // coefficients.
  void fit(const std::vector<float>& xs, const std::vector<float>& ys);
  float predict(float x) const;
  bool operator==(const PolyFit&) const = default;
};

struct OrvaneConfig {
  std::array<CalibrationPoint, 5> points{};
  PolyFit od_tx_fit;
  PolyFit mcfarland_tx_fit;
  static OrvaneConfig make() { return OrvaneConfig{}; }
  void fit_polynomials();
  bool operator==(const OrvaneConfig&) const = default;
};

// Points whose tx and chosen value are both normal numbers, in slot order.
std::pair<std::vector<float>, std::vector<float>> collect_points_for_fit(const std::array<CalibrationPoint, 5>& points,
                                                                         float CalibrationPoint::*value);

// {"type": "Orvane", "config": {"protocol": 0, "data": [one record per channel]}}
using Config = std::variant<ConfigT<std::vector<OrvaneConfig>>>;

Config new_orvane(common::interface::OrvaneProtocol protocol, std::size_t channels);
std::optional<float> predict_od(const Config& c, std::size_t channel, float tx);
std::optional<float> predict_mcfarland(const Config& c, std::size_t channel, float tx);
// Stored set k replaces channel k's points (k < 3, where the channel exists);
// then every channel is refitted.
void update_from_orvane_commands(Config& c, const std::optional<StoredConfig>& stored);

}  // namespace orv_devices::optical_density::types::orvane::config

template <>
struct common::json::Record<orv_protocol::command::types::optical_density::orvane::config::CalibrationPoint> {
  using T = orv_protocol::command::types::optical_density::orvane::config::CalibrationPoint;
  static constexpr std::string_view name = "CalibrationPoint";
  static constexpr auto fields = std::make_tuple(field("tx", &T::tx), field("od", &T::od),
                                                 field("mcfarland", &T::mcfarland));
};
template <>
struct common::json::Record<orv_devices::optical_density::types::orvane::config::PolyFit> {
  using T = orv_devices::optical_density::types::orvane::config::PolyFit;
  static constexpr std::string_view name = "PolyFit";
  static constexpr auto fields = std::make_tuple(field("p0", &T::p0), field("p1", &T::p1), field("p2", &T::p2));
};
template <>
struct common::json::Record<orv_devices::optical_density::types::orvane::config::OrvaneConfig> {
  using T = orv_devices::optical_density::types::orvane::config::OrvaneConfig;
  static constexpr std::string_view name = "OrvaneConfig";
  static constexpr auto fields = std::make_tuple(field("points", &T::points), field("od_tx_fit", &T::od_tx_fit),
                                                 field("mcfarland_tx_fit", &T::mcfarland_tx_fit));
};
template <>
struct common::json::Variant<orv_devices::optical_density::types::orvane::config::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 1> names = {"Orvane"};
  static constexpr Tagging tagging = adjacent("type", "config");
};
