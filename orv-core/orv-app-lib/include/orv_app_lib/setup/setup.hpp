#pragma once
// One user's live setup: a shared handle over the lab-domain setup record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orv_types/setup/setup.hpp"

namespace orv_app_lib::setup {

using SetupSmall = orv_types::setup::SetupSmall;

// Copies share the record (every member is itself a shared handle).
class Setup {
 public:
  Setup() = default;
  static Setup make() { return Setup(); }

  orv_types::device::DeviceList devices() const { return s_.devices; }
  orv_types::container::ContainerList containers() const { return s_.containers; }
  orv_types::connection::ConnectionList connections() const { return s_.connections; }
  orv_types::recipe::UserRecipe recipe() const { return s_.recipe; }
  orv_param::ParamsList user_params() const { return s_.user_params; }
  orv_param::StoredParamsList stored_user_params() const { return s_.stored_user_params; }
  orv_param::StoredDeviceParamsList stored_device_params() const { return s_.stored_device_params; }
  orv_types::pid::PidControllerList pid() const { return s_.pid; }
  const orv_types::setup::Setup& inner() const { return s_; }

  SetupSmall to_small_setup() const { return SetupSmall::from(s_); }

  // Builds the device with the device factory and registers it (and its
  // children). "Invalid Type" when no model exists for the kind.
  orv_util::Result<std::uint8_t, common::error::Error> add_device(orv_types::device::AddDeviceMessage message) const;
  // A simulated one-channel device of the kind named `device_type`.
  orv_util::Result<std::uint8_t, common::error::Error> add_sim_device(std::string_view device_type,
                                                                      const common::types::user::UserId& user_id,
                                                                      bool defaults) const;
  orv_util::Result<std::uint64_t, orv_types::container::error::Error> add_container(
      std::string_view kind, std::optional<std::uint64_t> id, const std::optional<std::string>& name) const;
  // Stores a connection record under its own id; true when `value` is not one.
  bool add_connection(const common::json::Json& value) const;
  // Applies each member of the object, in key order; the first failure stops.
  orv_util::Status<orv_types::container::error::Error> update_containers(const common::json::Json& value) const;
  // Replaces connections, containers and devices; the rest stays.
  void set(orv_types::setup::SetupHashMap setup) const;
  // Clears prompt, input, run data, user parameters and cached stop states.
  void reset_recipe() const;
  // Empties the graph, the user parameters and both stored parameter maps.
  void clear() const;
  void clear_stored_user_params(bool all, const std::optional<std::vector<std::string>>& keys) const;
  void clear_stored_device_params(std::uint8_t device_id) const;

 private:
  mutable orv_types::setup::Setup s_;  // a handle: its lists lock themselves
};

}  // namespace orv_app_lib::setup
