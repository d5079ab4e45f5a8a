/*
 * Changes a setup as a whole by working across its separate stores for connections, containers,
 * devices, recipe and parameters, all reached through `s_`. New devices and containers are created
 * by their kind first and handed to their store afterwards, so an unknown kind is refused before a
 * store is touched. The methods are const and call most stores through a local copy of the member.
 */
#include "orv_app_lib/setup/setup.hpp"

#include <algorithm>

#include "orv_containers/catalogue.hpp"
#include "orv_devices/devices.hpp"

namespace orv_app_lib::setup {

using orv_util::err;

orv_util::Result<std::uint8_t, common::error::Error> Setup::add_device(
    orv_types::device::AddDeviceMessage message) const {
  auto device = orv_devices::create_device(message);
  if (!device) return err(common::error::Error(common::device::error::Error::invalid_type()));
  // The children depend on the id that add_device hands out, so they can only follow in a second
  // step.
  auto devices = s_.devices;
  auto id = devices.add_device(message, std::move(device));
  if (!id) return err(std::move(id).error());
  if (auto children = devices.after_add_device(*id, message); !children) return err(std::move(children).error());
  return *id;
}

// Builds a message for a device with one channel on the simulated interface and leaves the id
// unset. `defaults` decides only whether the device records.
orv_util::Result<std::uint8_t, common::error::Error> Setup::add_sim_device(std::string_view device_type,
                                                                           const common::types::user::UserId& user_id,
                                                                           bool defaults) const {
  orv_types::device::AddDeviceMessage m;
  m.user_id = user_id;
  m.mapping = common::device::kinds::DeviceMapping::make(device_type, 1, 0);
  m.interface = common::interface::Interface::Sim;
  m.defaults.record = defaults;
  return add_device(std::move(m));
}

orv_util::Result<std::uint64_t, orv_types::container::error::Error> Setup::add_container(
    std::string_view kind, std::optional<std::uint64_t> id, const std::optional<std::string>& name) const {
  auto container = orv_containers::create_container(kind);
  if (!container) return err(orv_types::container::error::Error::InvalidContainerType);
  auto containers = s_.containers;
  return containers.add_container(id, name, std::move(*container));
}

bool Setup::add_connection(const common::json::Json& value) const {
  auto connections = s_.connections;
  return connections.generate_connection(value);
}

orv_util::Status<orv_types::container::error::Error> Setup::update_containers(const common::json::Json& value) const {
  if (!value.is_object()) return err(orv_types::container::error::Error::InvalidContainerUpdateData);
  // The updates run in byte order of their keys, whatever order the object has them in, so "10"
  // comes before "2". The first failing update ends the loop, and those before it stay applied.
  std::vector<std::string> keys;
  for (const auto& member : value.items()) keys.push_back(member.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys)
    if (auto r = orv_containers::json_to_update_data(value.at(k), s_.containers); !r) return r;
  return orv_util::Ok{};
}

void Setup::set(orv_types::setup::SetupHashMap setup) const {
  auto connections = s_.connections;
  auto containers = s_.containers;
  auto devices = s_.devices;
  connections.set(std::move(setup.connections));
  containers.set(std::move(setup.containers));
  devices.set(std::move(setup.devices));
}

// Resets what belongs to a recipe: the recipe itself, the current user parameters and the devices'
// cached state. Devices, containers, connections and the stored parameters stay, unlike in
// clear().
void Setup::reset_recipe() const {
  auto recipe = s_.recipe;
  recipe.reset();
  s_.user_params.clear();
  auto devices = s_.devices;
  devices.clear_cached_state();
}

// Empties the stores and both kinds of stored parameters, but leaves the recipe alone;
// reset_recipe() deals with that.
void Setup::clear() const {
  auto connections = s_.connections;
  auto containers = s_.containers;
  auto devices = s_.devices;
  connections.clear();
  containers.clear();
  devices.clear();
  s_.user_params.clear();
  s_.stored_user_params.clear();
  s_.stored_device_params.clear();
}

// `all` wins over `keys`. With neither given, nothing is cleared.
void Setup::clear_stored_user_params(bool all, const std::optional<std::vector<std::string>>& keys) const {
  if (all) {
    s_.stored_user_params.clear();
  } else if (keys) {
    for (const auto& k : *keys) s_.stored_user_params.clear_by_key(k);
  }
}

void Setup::clear_stored_device_params(std::uint8_t device_id) const { s_.stored_device_params.clear_by_id(device_id); }

}  // namespace orv_app_lib::setup
