/*
 * Defines a device whose channels hold a counter and a rate, for simulated and hardware-backed
 * use. Live carries the running values, Static a per-channel rate setting, and the hardware
 * configuration a list of rates. DeviceT joins the records, and Test builds on them through
 * DeviceTModel. The traits at the end give the JSON names, with the hardware choice nested one
 * level deeper than Sim.
 */
#pragma once
// The test device model (kind -2, "test_device"): counters growing by a rate.

#include <optional>
#include <variant>
#include <vector>

#include "orv_devices/model.hpp"
#include "orv_devices/records.hpp"
#include "orv_devices/sim.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::test_device {

// The counter is 32 bits wide and the rate 16. Unsigned addition wraps: from 0, adding the largest
// rate, 65535, reaches 4294967295 after 65537 additions, and the next one wraps to 65534. Code
// comparing successive values cannot assume they always grow.
struct Live {
  std::uint32_t v = 0;
  std::uint16_t r = 0;
  bool operator==(const Live&) const = default;
};
// Uses the same 16-bit width as Live::r, so a rate can pass between the two without narrowing.
struct Static {
  std::uint16_t roc = 0;
  bool operator==(const Static&) const = default;
};
struct Recordable {
  orv_types::recordable::Recordable<std::uint32_t> v;
  orv_types::recordable::Recordable<std::uint16_t> r;
  bool operator==(const Recordable&) const = default;
};
// Holds timing state and no copy of the counter; the counter itself is in Live.
struct Emulated {
  sim::Ticker ticker;
};
namespace types::orvane::config {
// One structure with a list of rates, where the pH and syringe configurations use a list of
// structures. Nothing in the type ties the length of roc to the number of channels, so check an
// index before using it. These rates are also separate storage from Static::roc.
struct TestDeviceConfig {
  std::vector<std::uint16_t> roc;
  bool operator==(const TestDeviceConfig&) const = default;
};
using Config = std::variant<ConfigT<TestDeviceConfig>>;
Config new_test_device(std::size_t channels);
}  // namespace types::orvane::config
struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim, types::orvane::config::Config>;
using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config>;

class Test final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  // The sub-type is a full 16-bit number here, not the bool flag that the probe and pinch valve
  // factories take.
  static Test make(std::size_t channels, common::interface::Interface interface, std::uint16_t sub_type);
  std::string debug() const override { return "Test { inner: .. }"; }
  ORV_DEVICES_MODEL_SLOTS;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::TestDevice; }
  std::string_view tag_name() const override { return "test_device"; }
  bool is_sim() const { return std::holds_alternative<Sim>(device.config); }
};

}  // namespace orv_devices::test_device

template <>
struct common::json::Record<orv_devices::test_device::Live> {
  using T = orv_devices::test_device::Live;
  static constexpr std::string_view name = "Live";
  static constexpr auto fields = std::make_tuple(field("v", &T::v), field("r", &T::r));
};
template <>
struct common::json::Record<orv_devices::test_device::Static> {
  using T = orv_devices::test_device::Static;
  static constexpr std::string_view name = "Static";
  static constexpr auto fields = std::make_tuple(field("roc", &T::roc));
};
template <>
struct common::json::Record<orv_devices::test_device::Recordable> {
  using T = orv_devices::test_device::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("v", &T::v), field("r", &T::r));
};
template <>
struct common::json::Record<orv_devices::test_device::types::orvane::config::TestDeviceConfig> {
  using T = orv_devices::test_device::types::orvane::config::TestDeviceConfig;
  static constexpr std::string_view name = "TestDeviceConfig";
  static constexpr auto fields = std::make_tuple(field("roc", &T::roc));
};
template <>
inline constexpr bool common::json::is_unit<orv_devices::test_device::Sim> = true;
template <>
struct common::json::Variant<orv_devices::test_device::types::orvane::config::Config> {
  static constexpr std::string_view name = "Config";
  // The inner name is "TestDevice" while the outer one is "Orvane", so a hardware configuration
  // reads {"type": "Orvane", "config": {"type": "TestDevice", "config": ...}}.
  static constexpr std::array<std::string_view, 1> names = {"TestDevice"};
  static constexpr Tagging tagging = adjacent("type", "config");
};
template <>
struct common::json::Variant<orv_devices::test_device::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 2> names = {"Sim", "Orvane"};
  // Uses plain adjacent tagging at the outer level too, where the pH probe and syringe pump use
  // the lenient form.
  static constexpr Tagging tagging = adjacent("type", "config");
};
