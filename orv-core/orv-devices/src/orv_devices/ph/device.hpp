/*
 * Plugs the pH record types into the shared DeviceTModel base, which holds the device state, and
 * declares the behaviour specific to this kind. JSON actions, interface messages and clock values
 * enter through the overrides. Outcomes leave as DeviceResult values, a recordable stream or
 * optionals.
 */
#pragma once
// The pH probe model (kind 8, "ph_probe").

#include "orv_devices/ph/records.hpp"
#include "orv_types/device/device.hpp"

namespace orv_devices::ph {

using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config>;

class PhProbe final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  // `flag`: the add-device sub-type is not 0.
  static PhProbe make(std::size_t size, common::interface::Interface interface, bool flag);

  std::string debug() const override { return "PhProbe { inner: .. }"; }
  orv_types::device::DeviceResult<orv_types::device::ActionResponse> handle_action(const common::json::Json& action,
                                                                                   std::uint8_t device_id) override;
  orv_types::device::DeviceResult<orv_types::device::ActionResponse> update(
      const common::interface::InterfaceMessage& message) override;
  orv_types::recordable::types::RecordableStream to_recordable_stream(std::int64_t now) override;
  void update_recordable(bool record) override;
  std::optional<common::json::Json> get_sim_params() const override;
  // The list is taken by value, so an override can consume or reorder it without affecting the
  // caller's copy.
  std::optional<common::json::Json> set_sim_params(std::vector<orv_param::SimParam> params) override;
  // The optional result keeps a missing reading apart from a real 0.0, just as Live::ph does.
  std::optional<double> get_live(const orv_types::pid::accessor::Accessor& a, std::size_t channel) const override;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::PhProbe; }
  std::string_view tag_name() const override { return "ph_probe"; }
};

}  // namespace orv_devices::ph
