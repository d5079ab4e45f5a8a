#pragma once
// The ten tables, in the order they are created.

#include "orv_entity/app_settings_table.hpp"
#include "orv_entity/layout_table.hpp"
#include "orv_entity/log_event_table.hpp"
#include "orv_entity/pid_table.hpp"
#include "orv_entity/recipe_table.hpp"
#include "orv_entity/recordable_table.hpp"
#include "orv_entity/setup_table.hpp"
#include "orv_entity/user_permissions_table.hpp"
#include "orv_entity/user_settings_table.hpp"
#include "orv_entity/user_table.hpp"

namespace orv_entity {
// Every table description, in alphabetical order.
std::span<const TableDef* const> all_tables();
}  // namespace orv_entity
