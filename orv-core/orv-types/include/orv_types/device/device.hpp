#pragma once
// The interface every device model implements, the generic per-channel device
// record, the placeholder device and the type-tagged JSON of devices.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/action/set_config.hpp"
#include "common/device/device_base.hpp"
#include "common/device/kinds.hpp"
#include "common/error/error.hpp"
#include "common/interface/message.hpp"
#include "common/json/json.hpp"
#include "orv_events/events.hpp"
#include "orv_events/live.hpp"
#include "orv_param/sim_param.hpp"
#include "orv_types/device/action_response.hpp"
#include "orv_types/pid/accessor.hpp"
#include "orv_types/recipe/recipe.hpp"
#include "orv_types/recordable/types.hpp"
#include "orv_types/typetag.hpp"
#include "orv_util/result.hpp"

namespace orv_types::device {

using common::device::DeviceBase;
using common::interface::InterfaceMessage;
using common::json::Json;
template <class T>
using DeviceResult = orv_util::Result<T, common::error::Error>;

// Identity, live view, id assignment and the emergency-stop snapshot.
class ErasedDevice {
 public:
  virtual ~ErasedDevice() = default;

  // An owned copy of the live view that writes itself as the kind's live JSON.
  virtual std::unique_ptr<orv_events::live::LiveJson> into_live() const = 0;
  // The live view's JSON, read in place: into_live()->to_json() without the copy.
  virtual common::json::Result<Json> live_json() const { return into_live()->to_json(); }
  // Appends the live view's text, as dump(live_json()) writes it.
  virtual common::json::Status live_text(std::string& out) const;
  virtual const DeviceBase& base() const = 0;
  virtual DeviceBase& base_mut() = 0;
  // The type's own fields, without the "type" tag.
  virtual common::json::Result<Json> fields_json() const = 0;
  // Forgets the emergency-stop snapshot.
  virtual void clear_cache() {}

  // Sets id, owner and parent; names the device `name`, or "<type>_<id, 6 digits>".
  void assign_id(std::uint8_t device_id, const common::types::user::UserId& user_id,
                 const std::optional<std::string>& name, std::optional<std::uint8_t> virtual_device_id);

  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
  template <class T>
  T* as_mut() {
    return dynamic_cast<T*>(this);
  }
};

class Device : public ErasedDevice {
 public:
  virtual std::string debug() const;

  virtual DeviceResult<ActionResponse> handle_action(const Json& action, std::uint8_t device_id);
  virtual DeviceResult<ActionResponse> update(const InterfaceMessage& message);
  // update, then the recordable stream at `now` announced as
  // DeviceRecordableUpdated; publishing never waits and never fails the update.
  DeviceResult<ActionResponse> update_and_record(const InterfaceMessage& message, std::int64_t now,
                                                 const orv_events::events::Sender& sender);
  // update, then the recordable stream at `now` appended to `into` as one
  // entry under the device's id: a pass over many devices publishes them
  // together.
  DeviceResult<ActionResponse> update_and_collect(const InterfaceMessage& message, std::int64_t now,
                                                  orv_events::events::messages::RecordedValues& into);
  virtual recordable::types::RecordableStream to_recordable_stream(std::int64_t now);
  virtual void update_recordable(bool record);
  virtual std::optional<Json> get_sim_params() const;
  virtual std::optional<Json> set_sim_params(std::vector<orv_param::SimParam> params);
  virtual void estop();
  virtual std::optional<recipe::RecipeStatusPayloadMessage> get_eresume_actions() const;
  virtual std::vector<Json> do_eresume_actions(const std::optional<std::vector<std::uint8_t>>& choice);
  virtual std::optional<double> get_live(const pid::accessor::Accessor& accessor, std::size_t channel) const;
  virtual common::device::kinds::Type kind() const = 0;
  virtual std::size_t size() const = 0;
  virtual std::string_view tag_name() const = 0;

  // {"type": tag, ...own fields}.
  common::json::Result<Json> to_json() const;
};

using Registry = typetag::Registry<Device>;

// Reads a tagged device object through the registry of device types.
common::json::Result<std::unique_ptr<Device>> device_from_json(const Json& v);
// Enters the placeholder type "unknown" (also done before the first read).
void register_types();

// The owning wrapper of one registered device: {"device": tagged device}.
struct DeviceObj {
  std::unique_ptr<Device> device;
};

// ---- the generic device record -----------------------------------------

// No emergency-stop snapshot.
struct NoCache {
  bool operator==(const NoCache&) const = default;
};

template <class L, class S, class R, class E, class C, class CA = NoCache>
struct DeviceT {
  using Live = L;
  using Static = S;
  using Recorded = R;
  using Emulated = E;
  using Config = C;
  using Cached = CA;

  DeviceBase base;
  std::vector<L> live;
  std::vector<S> stat;
  std::vector<R> recorded;
  std::vector<E> emulated;
  C config{};
  std::optional<CA> cached;

  std::size_t size() const { return live.size(); }

  // A device with `channels` default entries in each per-channel part.
  static DeviceT with_channels(DeviceBase base, std::size_t channels, C config = C{}) {
    DeviceT d;
    d.base = std::move(base);
    d.live.resize(channels);
    d.stat.resize(channels);
    d.recorded.resize(channels);
    d.emulated.resize(channels);
    d.config = std::move(config);
    return d;
  }

  // Applies the name and channel count of a simulated set_config; counts
  // above 255 are refused (nothing changes).
  void handle_sim_set_config_action(const common::action::set_config::DeviceBaseData& data) {
    if (data.name) base.set_name(*data.name);
    if (!data.size || *data.size > kMaxChannels) return;
    const std::size_t n = static_cast<std::size_t>(*data.size);
    const std::size_t c = live.size();
    if (n < c) {
      auto cut = [n](auto& v) {
        if (v.size() > n) v.resize(n);
      };
      cut(live);
      cut(stat);
      cut(recorded);
      cut(emulated);
    } else if (n > c) {
      for (std::size_t i = c; i < n; ++i) {
        live.emplace_back();
        stat.emplace_back();
        recorded.emplace_back();
        emulated.emplace_back();
      }
    }
  }

  // Replaces the snapshot with CA::cache(*this).
  void set_cache() requires requires(const DeviceT& d) { CA::cache(d); }
  { cached = CA::cache(*this); }

  // Gives every channel a default simulation entry (devices read from JSON).
  void rebuild_emulated() {
    emulated.clear();
    emulated.resize(live.size());
  }

  static constexpr std::uint64_t kMaxChannels = 255;
};

// A device model built on one DeviceT: the identity, size, snapshot and JSON
// operations; the model adds the rest.
template <class DT>
class DeviceTModel : public Device {
 public:
  DeviceTModel() = default;
  explicit DeviceTModel(DT d) : device(std::move(d)) {}

  const DeviceBase& base() const override { return device.base; }
  DeviceBase& base_mut() override { return device.base; }
  std::size_t size() const override { return device.size(); }
  void clear_cache() override { device.cached.reset(); }
  std::unique_ptr<orv_events::live::LiveJson> into_live() const override {
    return orv_events::live::make_live(device.live);
  }
  common::json::Result<Json> live_json() const override { return common::json::to_value(device.live); }
  common::json::Status live_text(std::string& out) const override {
    common::json::to_text_into(out, device.live);
    return orv_util::Ok{};
  }
  common::json::Result<Json> fields_json() const override { return common::json::to_value(device); }

  // Reads the record's fields; `emulated` gets one default entry per channel.
  static common::json::Result<DT> read_record(const Json& v) {
    auto d = common::json::from_value<DT>(v);
    if (!d) return d;
    d->rebuild_emulated();
    d->cached.reset();
    return d;
  }

  DT device;
};

// Enters model M, built from its DeviceT by M(DT), under `tag`.
template <class M>
void register_device_t_model(std::string tag) {
  Registry::global().add(std::move(tag), [](const Json& v) -> common::json::Result<std::unique_ptr<Device>> {
    auto d = M::read_record(v);
    if (!d) return orv_util::err(std::move(d).error());
    return std::unique_ptr<Device>(std::make_unique<M>(std::move(d).value()));
  });
}

// A vendor configuration with its protocol version: {"protocol": 0, "data": ...}.
template <class D>
struct ConfigT {
  common::interface::OrvaneProtocol protocol = common::interface::OrvaneProtocol::V1;
  D data{};
  bool operator==(const ConfigT&) const = default;
};

// The protocol version as an unsigned 8-bit number; only 0 is accepted
// ("invalid value: 1, expected 0").
struct ProtocolCodec {
  static common::json::Result<common::interface::OrvaneProtocol> read(const Json& v);
  static Json write(common::interface::OrvaneProtocol) { return Json(0); }
};

// ---- the placeholder ----------------------------------------------------

// Reserves an id while a device announcing itself is identified.
class TempDevice final : public Device {
 public:
  std::vector<std::uint8_t> random_id;
  DeviceBase header;
  std::uint8_t live = 0;

  std::unique_ptr<orv_events::live::LiveJson> into_live() const override { return orv_events::live::make_live(live); }
  const DeviceBase& base() const override { return header; }
  DeviceBase& base_mut() override { return header; }
  common::json::Result<Json> fields_json() const override;
  std::string debug() const override;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::Unknown; }
  std::size_t size() const override { return 0; }
  std::string_view tag_name() const override { return "unknown"; }
};

}  // namespace orv_types::device

template <class L, class S, class R, class E, class C, class CA>
struct common::json::Record<orv_types::device::DeviceT<L, S, R, E, C, CA>> {
  using T = orv_types::device::DeviceT<L, S, R, E, C, CA>;
  static constexpr std::string_view name = "DeviceT";
  static constexpr auto fields = std::make_tuple(field("base", &T::base), field("live", &T::live),
                                                 field("stat", &T::stat), field("recorded", &T::recorded),
                                                 field("config", &T::config));
};

template <class D>
struct common::json::Record<orv_types::device::ConfigT<D>> {
  using T = orv_types::device::ConfigT<D>;
  static constexpr std::string_view name = "ConfigT";
  static constexpr auto fields = std::make_tuple(
      field("protocol", &T::protocol).template via<orv_types::device::ProtocolCodec>(), field("data", &T::data));
};

template <>
struct common::json::Codec<orv_types::device::DeviceObj> {
  static Result<orv_types::device::DeviceObj> read(const Json& v);
  // Devices whose fields cannot be written give null.
  static Json write(const orv_types::device::DeviceObj& d);
};
