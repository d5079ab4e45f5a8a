#pragma once
// The policy row of the installation.

#include "orv_entity/app_settings_table.hpp"

namespace orv_entity::app_settings {

// A fresh registration code, as the cycling after a registration makes it.
std::string new_registration_code();

// The initial registration code: INITIAL_REGISTRATION_CODE when set and not
// empty, else a fresh one.
std::string initial_registration_code();

// The default policy row (id 1).
Model new_cfr21();

}  // namespace orv_entity::app_settings
