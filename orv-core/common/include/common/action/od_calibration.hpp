#pragma once
// Calibration-point edits of the optical-density probe: the set_config
// payload's `config` array, one object per probe with keys such as "tx[0]".

#include <vector>

#include "common/action/set_config.hpp"
#include "common/error/error.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "orv_util/result.hpp"

namespace common::action::od_calibration {

namespace od = orv_protocol::command::types::optical_density::orvane;

// Fails with "Invalid key format", "Invalid index format" or "Unexpected key".
orv_util::Result<od::config::CalibrationPointUpdate, common::error::Error> convert_to_calibration_point_update(
    const std::vector<common::json::Json>& elements);

// Name from `base`; the update when `config` is an array. An array that does
// not convert fails with the conversion's error.
orv_util::Result<od::set_config::Commands, common::error::Error> to_optical_density_set_config(
    const set_config::Form1& payload);

}  // namespace common::action::od_calibration
