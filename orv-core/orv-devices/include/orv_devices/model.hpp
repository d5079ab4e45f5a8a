/*
 * Two macros expand to override declarations, so model classes share one spelling of these
 * signatures while each defines the bodies itself. Neither ends in a semicolon, which the class
 * adds, and both take the access level of the section they stand in.
 */
#pragma once
// Declarations shared by the model classes.

#include "orv_types/device/device.hpp"

// The Device slots a model fills itself.
#define ORV_DEVICES_MODEL_SLOTS                                                                                      \
  orv_types::device::DeviceResult<orv_types::device::ActionResponse> handle_action(const common::json::Json& action, \
                                                                                   std::uint8_t device_id) override; \
  orv_types::device::DeviceResult<orv_types::device::ActionResponse> update(                                         \
      const common::interface::InterfaceMessage& message) override;                                                  \
  orv_types::recordable::types::RecordableStream to_recordable_stream(std::int64_t now) override;                    \
  void update_recordable(bool record) override

// Includes get_live, so a class that uses this must not declare it again; Pump declares its own
// and takes only the other macro.
#define ORV_DEVICES_SIM_PARAM_SLOTS                                                                   \
  std::optional<common::json::Json> get_sim_params() const override;                                  \
  std::optional<common::json::Json> set_sim_params(std::vector<orv_param::SimParam> params) override; \
  std::optional<double> get_live(const orv_types::pid::accessor::Accessor& a, std::size_t channel) const override
