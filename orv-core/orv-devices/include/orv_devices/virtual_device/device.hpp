#pragma once
// The virtual filtration system (kind -3, "virtual_device"): one controller
// behind one link that drives six child devices held at the ids right after
// its own (parent + 1 .. parent + 6).

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "orv_devices/records.hpp"
#include "orv_types/device/list.hpp"

namespace orv_devices::virtual_device {

using orv_types::device::AddDeviceMessage;
using orv_types::device::DeviceObj;

namespace types::orvane_tff {
// The filtration system's configuration; it has no fields.
struct Tff {
  bool operator==(const Tff&) const = default;
};
}  // namespace types::orvane_tff

struct None {
  bool operator==(const None&) const = default;
};
// "None" or {"Tff": {}}.
using Config = std::variant<None, types::orvane_tff::Tff>;

struct Record {
  common::device::DeviceBase base;
  Config config{};
  std::uint64_t number_devices = 0;
};

// The number of children a filtration system generates.
inline constexpr std::uint8_t kChildren = 6;

class VirtualDevice final : public orv_types::device::Device {
 public:
  VirtualDevice() = default;
  explicit VirtualDevice(Record r) : device(std::move(r)) {}
  // Sub-type 0 is the filtration system, anything else `None`.
  static VirtualDevice make(common::interface::Interface interface, std::uint16_t sub_kind);

  bool is_tff() const { return std::holds_alternative<types::orvane_tff::Tff>(device.config); }
  // The children to store after this device, in id order; nothing for `None`.
  std::optional<std::vector<std::pair<DeviceObj, AddDeviceMessage>>> generate_nodes(const AddDeviceMessage& message);
  // parent + 1 .. parent + number_devices; empty when the range passes 255.
  std::vector<std::uint8_t> device_ids() const;

  std::unique_ptr<orv_events::live::LiveJson> into_live() const override;
  const common::device::DeviceBase& base() const override { return device.base; }
  common::device::DeviceBase& base_mut() override { return device.base; }
  common::json::Result<common::json::Json> fields_json() const override;
  std::string debug() const override;
  orv_types::device::DeviceResult<orv_types::device::ActionResponse> handle_action(const common::json::Json& action,
                                                                                   std::uint8_t device_id) override;
  orv_types::device::DeviceResult<orv_types::device::ActionResponse> update(
      const common::interface::InterfaceMessage& message) override;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::VirtualDevice; }
  std::size_t size() const override { return 0; }
  std::string_view tag_name() const override { return "virtual_device"; }

  static common::json::Result<Record> read_record(const common::json::Json& v);

  Record device;
};

namespace types::orvane_tff::action {
// Turns an action for child `device_id` into the controller's frames,
// addressed to the parent.
orv_types::device::DeviceResult<orv_types::device::ActionResponse> handle_action(const VirtualDevice& parent,
                                                                                 const common::json::Json& action,
                                                                                 std::uint8_t device_id);
}  // namespace types::orvane_tff::action

}  // namespace orv_devices::virtual_device

ORV_DEVICES_EMPTY_RECORD(orv_devices::virtual_device::types::orvane_tff::Tff, "Tff");
template <>
inline constexpr bool common::json::is_unit<orv_devices::virtual_device::None> = true;
template <>
struct common::json::Variant<orv_devices::virtual_device::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 2> names = {"None", "Tff"};
};
template <>
struct common::json::Record<orv_devices::virtual_device::Record> {
  using T = orv_devices::virtual_device::Record;
  static constexpr std::string_view name = "VirtualDevice";
  static constexpr auto fields = std::make_tuple(field("base", &T::base), field("config", &T::config),
                                                 field("number_devices", &T::number_devices));
};
