/*
 * Defines the records of a probe that exists in simulated form alone, the model over them and
 * their JSON traits. A reading lives in Live, display settings in Static and the simulated source
 * in Emulated. DeviceT joins them into the Record that TemperatureProbe inherits through
 * DeviceTModel. Unlike the other probes, the factory can look at an earlier instance.
 */
#pragma once
// The temperature probe model (kind 7, "temperature_probe"): simulated °C per channel.

#include <optional>
#include <variant>
#include <vector>

#include "orv_devices/model.hpp"
#include "orv_devices/records.hpp"
#include "orv_devices/sim.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::temperature {

// 0 DisplayOnly, 1 Probe, 2 Inline.
enum class Icon : std::uint8_t { DisplayOnly = 0, Probe = 1, Inline = 2 };

struct Live {
  // Empty means no reading, which is different from 0.0 °C, a valid temperature.
  std::optional<float> celsius;  // "c"
  bool operator==(const Live&) const = default;
};
// The default limits, -80 and 200, are repeated as separate literals in the Emulated initialiser.
// Editing a limit here does not alter the simulated signal's defaults, so change both if they are
// to agree.
struct Static {
  Icon icon = Icon::Probe;
  float min_temp = -80.0f;
  float max_temp = 200.0f;
  bool operator==(const Static&) const = default;
};
struct Recordable {
  orv_types::recordable::Recordable<float> c;
  bool operator==(const Recordable&) const = default;
};
struct Emulated {
  sim::Signal signal{{}, std::nullopt, 0.1f, -80.0f, 200.0f};
};
// The sole alternative of Config, which is why the model has no is_sim test: a configuration can
// hold nothing else.
struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim>;
using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config>;

class TemperatureProbe final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  // The pointer allows a call without an earlier probe by passing null, so it has to be tested
  // before use. It points to const, so the earlier probe cannot be modified through it.
  static TemperatureProbe make(std::size_t size, common::interface::Interface interface, const TemperatureProbe* prior);
  std::string debug() const override { return "TemperatureProbe { inner: .. }"; }
  ORV_DEVICES_MODEL_SLOTS;
  ORV_DEVICES_SIM_PARAM_SLOTS;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::TemperatureProbe; }
  std::string_view tag_name() const override { return "temperature_probe"; }
};

}  // namespace orv_devices::temperature

template <>
struct common::json::Enum<orv_devices::temperature::Icon> {
  using I = orv_devices::temperature::Icon;
  // Every Icon value is listed by hand. A new enumerator has to be added here as well, since
  // extending the enum does not extend this list.
  static constexpr auto numbers = enum_numbers<I>({I::DisplayOnly, I::Probe, I::Inline});
};
template <>
struct common::json::Record<orv_devices::temperature::Live> {
  using T = orv_devices::temperature::Live;
  static constexpr std::string_view name = "Live";
  static constexpr auto fields = std::make_tuple(field("c", &T::celsius));
};
template <>
struct common::json::Record<orv_devices::temperature::Static> {
  using T = orv_devices::temperature::Static;
  static constexpr std::string_view name = "Static";
  static constexpr auto fields = std::make_tuple(field("icon", &T::icon), field("min_temp", &T::min_temp),
                                                 field("max_temp", &T::max_temp));
};
template <>
struct common::json::Record<orv_devices::temperature::Recordable> {
  using T = orv_devices::temperature::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("c", &T::c));
};
template <>
inline constexpr bool common::json::is_unit<orv_devices::temperature::Sim> = true;
template <>
struct common::json::Variant<orv_devices::temperature::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 1> names = {"Sim"};
  // The name goes under "type" even though there is a single alternative, so adding a second one
  // later keeps the existing tag in place.
  static constexpr Tagging tagging = adjacent("type", "config");
};
