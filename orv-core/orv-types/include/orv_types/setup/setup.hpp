#pragma once
// One owner's live setup, its plain-map twin and the compact JSON view.

#include <cstdint>
#include <map>

#include "common/json/json.hpp"
#include "orv_param/param.hpp"
#include "orv_types/connection/list.hpp"
#include "orv_types/container/list.hpp"
#include "orv_types/device/list.hpp"
#include "orv_types/error.hpp"
#include "orv_types/pid/list.hpp"
#include "orv_types/recipe/recipe.hpp"

namespace orv_types::setup {

// Every member is a shared handle with its own locking.
struct Setup {
  connection::ConnectionList connections;
  container::ContainerList containers;
  device::DeviceList devices;
  recipe::UserRecipe recipe;
  orv_param::ParamsList user_params;
  orv_param::StoredParamsList stored_user_params;
  orv_param::StoredDeviceParamsList stored_device_params;
  pid::PidControllerList pid;

  static Setup make() { return Setup{}; }
};

// The same content in plain maps, for building a setup from stored JSON.
struct SetupHashMap {
  std::map<std::uint64_t, connection::ConnectionObj> connections;
  std::map<std::uint64_t, container::ContainerObj> containers;
  std::map<std::uint8_t, device::DeviceObj> devices;
  recipe::UserRecipe recipe;
  orv_param::ParamsList user_params;
  orv_param::StoredParamsList stored_user_params;
  orv_param::StoredDeviceParamsList stored_device_params;
};

// The live registries shown to the browser (handles, not a snapshot).
struct SetupSmall {
  connection::ConnectionList connections;
  container::ContainerList containers;
  device::DeviceList devices;

  static SetupSmall from(const Setup& s) { return {s.connections, s.containers, s.devices}; }
  // {"connections", "containers", "devices"}, each keyed by id, keys sorted.
  common::json::Result<common::json::Json> to_json() const;
};

}  // namespace orv_types::setup
