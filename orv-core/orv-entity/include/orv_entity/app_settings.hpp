#pragma once
// The policy row of the installation.

#include "orv_entity/app_settings_table.hpp"

namespace orv_entity::app_settings {

// The initial registration code: INITIAL_REGISTRATION_CODE, default "kalendro".
std::string initial_registration_code();

// The default policy row (id 1).
Model new_cfr21();

}  // namespace orv_entity::app_settings
