/*
 * Holds the fallback behaviour of devices, their JSON conversion, and the "unknown" placeholder
 * type. Reading starts at the DeviceObj codec and goes through device_from_json, which makes sure
 * the "unknown" tag is registered before the registry picks a reader. Writing goes the other way:
 * to_json asks the device for its fields and hands them to the registry with the tag name. The two
 * update_and_ methods run update first and convert the device's stream only if that succeeded.
 */
#include "orv_types/device/device.hpp"

#include <cstdio>
#include <mutex>

#include "orv_types/recordable/publish.hpp"

namespace orv_types::device {

// The type must already be set when no name is given, because the default name is built from it:
// type "pump" with id 7 becomes "pump_000007". A given name goes through set_name, while the
// generated one is written directly.
void ErasedDevice::assign_id(std::uint8_t device_id, const common::types::user::UserId& user_id,
                             const std::optional<std::string>& name, std::optional<std::uint8_t> virtual_device_id) {
  auto& b = base_mut();
  b.device_id = device_id;
  b.user_id = user_id;
  b.virtual_device_id = virtual_device_id;
  if (name) {
    b.set_name(*name);
  } else {
    // Six digits and the terminator need seven bytes, and an 8-bit id (at most 255) cannot widen
    // the field.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(device_id));
    b.name = b.type + "_" + digits;
  }
}

std::string Device::debug() const { return std::string(tag_name()) + " { base: " + base().debug() + " }"; }

DeviceResult<ActionResponse> Device::handle_action(const Json&, std::uint8_t) { return ActionResponse{}; }
DeviceResult<ActionResponse> Device::update(const InterfaceMessage&) { return ActionResponse{}; }

// A failed update is returned unchanged and nothing is published. The stream is taken after the
// update, so it sees the device's new state.
DeviceResult<ActionResponse> Device::update_and_record(const InterfaceMessage& message, std::int64_t now,
                                                       const orv_events::events::Sender& sender) {
  auto r = update(message);
  if (!r) return r;
  recordable::update_recordable_from_stream(to_recordable_stream(now), base(), sender);
  return r;
}

// Same order as update_and_record, but the values are appended to the caller's batch instead of
// being sent.
DeviceResult<ActionResponse> Device::update_and_collect(const InterfaceMessage& message, std::int64_t now,
                                                        orv_events::events::messages::RecordedValues& into) {
  auto r = update(message);
  if (!r) return r;
  recordable::collect_recordable_from_stream(to_recordable_stream(now), base(), into);
  return r;
}

// An empty stream means that a device type without its own override records nothing.
recordable::types::RecordableStream Device::to_recordable_stream(std::int64_t) { return {}; }
void Device::update_recordable(bool) {}
std::optional<Json> Device::get_sim_params() const { return std::nullopt; }
std::optional<Json> Device::set_sim_params(std::vector<orv_param::SimParam>) { return std::nullopt; }
void Device::estop() {}
std::optional<recipe::RecipeStatusPayloadMessage> Device::get_eresume_actions() const { return std::nullopt; }
std::vector<Json> Device::do_eresume_actions(const std::optional<std::vector<std::uint8_t>>&) { return {}; }
std::optional<double> Device::get_live(const pid::accessor::Accessor&, std::size_t) const { return std::nullopt; }

common::json::Result<Json> Device::to_json() const {
  auto fields = fields_json();
  if (!fields) return fields;
  return Registry::write(tag_name(), *fields);
}

namespace {

// Plain copy of the members of TempDevice that go into JSON. Both fields_json and the reader in
// register_types use it, so the two directions share one set of field names.
struct TempRecord {
  std::vector<std::uint8_t> random_id;
  DeviceBase base;
  std::uint8_t live = 0;
};

}  // namespace
}  // namespace orv_types::device

// Must stand before the first to_value or from_value on TempRecord, since a specialization has to
// be declared before it is used. That is why the namespace is closed and reopened around it.
template <>
struct common::json::Record<orv_types::device::TempRecord> {
  using T = orv_types::device::TempRecord;
  static constexpr std::string_view name = "TempDevice";
  static constexpr auto fields = std::make_tuple(field("random_id", &T::random_id), field("base", &T::base),
                                                 field("live", &T::live));
};

namespace orv_types::device {

// Fallback that builds the whole JSON value and then dumps it. On failure `out` is left as it was.
common::json::Status ErasedDevice::live_text(std::string& out) const {
  auto v = live_json();
  if (!v) return orv_util::err(std::move(v).error());
  common::json::dump_into(out, *v);
  return orv_util::Ok{};
}

common::json::Result<Json> TempDevice::fields_json() const {
  return common::json::to_value(TempRecord{random_id, header, live});
}

std::string TempDevice::debug() const {
  return "TempDevice { random_id: " + common::json::to_string(random_id) + ", base: " + header.debug() +
         ", live: " + std::to_string(live) + " }";
}

void register_types() {
  Registry::global().add("unknown", [](const Json& v) -> common::json::Result<std::unique_ptr<Device>> {
    auto r = common::json::from_value<TempRecord>(v);
    if (!r) return orv_util::err(std::move(r).error());
    auto d = std::make_unique<TempDevice>();
    d->random_id = std::move(r->random_id);
    d->header = std::move(r->base);
    d->live = r->live;
    return std::unique_ptr<Device>(std::move(d));
  });
}

// Concurrent first callers wait in call_once until the registration is done, so none of them reads
// a registry without "unknown".
common::json::Result<std::unique_ptr<Device>> device_from_json(const Json& v) {
  static std::once_flag once;
  std::call_once(once, [] {
    // register_types may have been called directly before; the check avoids adding the tag twice.
    if (!Registry::global().contains("unknown")) register_types();
  });
  return Registry::global().read(v);
}

common::json::Result<common::interface::OrvaneProtocol> ProtocolCodec::read(const Json& v) {
  auto n = common::json::Codec<std::uint8_t>::read(v);
  if (!n) return orv_util::err(std::move(n).error());
  // The number 0 stands for V1, so 1 is refused just like 2 or 255.
  if (*n != 0) return orv_util::err(common::json::Error::invalid_value(std::to_string(*n), "0"));
  return common::interface::OrvaneProtocol::V1;
}

}  // namespace orv_types::device

common::json::Result<orv_types::device::DeviceObj> common::json::Codec<orv_types::device::DeviceObj>::read(
    const Json& v) {
  if (!v.is_object()) return orv_util::err(Error::invalid_type(describe(v), "struct DeviceObj"));
  auto it = v.find("device");
  if (it == v.end()) return orv_util::err(Error::missing_field("device"));
  auto d = orv_types::device::device_from_json(*it);
  if (!d) return orv_util::err(std::move(d).error());
  return orv_types::device::DeviceObj{std::move(d).value()};
}

// This signature cannot report an error, so a device whose to_json fails is written as null, the
// same as an empty DeviceObj.
common::json::Json common::json::Codec<orv_types::device::DeviceObj>::write(const orv_types::device::DeviceObj& d) {
  Json out = Json::object();
  if (!d.device) {
    out["device"] = nullptr;
    return out;
  }
  auto j = d.device->to_json();
  out["device"] = j ? std::move(j).value() : Json(nullptr);
  return out;
}
