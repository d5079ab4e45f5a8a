/*
 * Combines the pressure records, their JSON traits and the model class that runs on them. DeviceT
 * bundles Live, Static, Recordable, Emulated and Config into one Record, and PressureTransducer
 * inherits its handling from DeviceTModel over that Record. The configuration decides between a
 * simulated device and a SciLog one. Changing a key or a name in the traits at the end changes the
 * JSON form, not the in-memory layout.
 */
#pragma once
// The pressure transducer model (kind 19, "pressure_transducer"): torr per channel.

#include <optional>
#include <variant>
#include <vector>

#include "orv_devices/model.hpp"
#include "orv_devices/records.hpp"
#include "orv_devices/sim.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::pressure::transducer {

struct Live {
  // An empty optional means no reading and differs from 0.0 torr. Two empty readings compare
  // equal, an empty and a filled one do not, and a NaN reading does not even equal its own copy.
  std::optional<float> torr;  // "v"
  bool operator==(const Live&) const = default;
};
struct Static {
  bool operator==(const Static&) const = default;
};
struct Recordable {
  orv_types::recordable::Recordable<float> v;
  bool operator==(const Recordable&) const = default;
};
struct Emulated {
  // Positional values again: swapping the last two would pass 8000 where -8000 is expected, and
  // the compiler would accept it because both are floats.
  sim::Signal signal{{}, std::nullopt, 0.1f, -8000.0f, 8000.0f};
};
namespace types::scilog::config {
struct SciLogConfig {
  bool operator==(const SciLogConfig&) const = default;
};
// The protocol is stored once for the whole device, beside the list. SciLogConfig has no members,
// so the list conveys nothing but its length: two SciLog values are equal when their protocols
// match and their lists are equally long.
struct SciLog {
  common::interface::OrvaneProtocol protocol = common::interface::OrvaneProtocol::V1;
  std::vector<SciLogConfig> config;
  bool operator==(const SciLog&) const = default;
};
using Config = std::variant<SciLog>;
}  // namespace types::scilog::config
struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim, types::scilog::config::Config>;
using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config>;

class PressureTransducer final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  static PressureTransducer make(std::size_t size, common::interface::Interface interface, bool flag);
  std::string debug() const override { return "PressureTransducer { inner: .. }"; }
  ORV_DEVICES_MODEL_SLOTS;
  ORV_DEVICES_SIM_PARAM_SLOTS;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::PressureTransducer; }
  std::string_view tag_name() const override { return "pressure_transducer"; }
  // Reads the outer variant, so it turns true or false as soon as device.config is replaced; there
  // is no separate flag to keep in step.
  bool is_sim() const { return std::holds_alternative<Sim>(device.config); }
};

}  // namespace orv_devices::pressure::transducer

template <>
struct common::json::Record<orv_devices::pressure::transducer::Live> {
  using T = orv_devices::pressure::transducer::Live;
  static constexpr std::string_view name = "Live";
  static constexpr auto fields = std::make_tuple(field("v", &T::torr));
};
ORV_DEVICES_EMPTY_RECORD(orv_devices::pressure::transducer::Static, "Static");
ORV_DEVICES_EMPTY_RECORD(orv_devices::pressure::transducer::types::scilog::config::SciLogConfig, "SciLogConfig");
template <>
struct common::json::Record<orv_devices::pressure::transducer::types::scilog::config::SciLog> {
  using T = orv_devices::pressure::transducer::types::scilog::config::SciLog;
  static constexpr std::string_view name = "SciLog";
  // The protocol is routed through an explicit codec instead of the default one for its type.
  // Dropping the via call would change how this field is read and written.
  static constexpr auto fields = std::make_tuple(field("protocol", &T::protocol).via<orv_devices::ProtocolCodec>(),
                                                 field("config", &T::config));
};
template <>
struct common::json::Record<orv_devices::pressure::transducer::Recordable> {
  using T = orv_devices::pressure::transducer::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("v", &T::v));
};
template <>
inline constexpr bool common::json::is_unit<orv_devices::pressure::transducer::Sim> = true;
template <>
struct common::json::Variant<orv_devices::pressure::transducer::types::scilog::config::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 1> names = {"SciLog"};
};
template <>
struct common::json::Variant<orv_devices::pressure::transducer::Config> {
  static constexpr std::string_view name = "Config";
  // The order must follow the variant's alternatives. Unlike the pH probe's Config, this trait
  // declares no tagging member, so the two kinds do not share one JSON layout for their
  // configuration.
  static constexpr std::array<std::string_view, 2> names = {"Sim", "SciLog"};
};
