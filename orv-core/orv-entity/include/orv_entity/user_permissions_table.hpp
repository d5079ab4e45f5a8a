/*
 * Holds nullable permission flags with the user they belong to, and registers the row's fields.
 */
#pragma once
// Table "user_permissions".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/table.hpp"

namespace orv_entity::user_permissions {

struct Model {
  std::int32_t id = 0;
  // An empty flag is not the same as false: Value turns nullopt into SQL NULL but false into a
  // bound 0, and the two compare unequal.
  std::optional<bool> can_update_application;
  std::optional<bool> can_modify_hub_datetime;
  std::optional<bool> can_delete_recipe_logs;
  std::optional<bool> can_download_recipe_logs;
  std::optional<bool> can_modify_recipes;
  std::optional<bool> can_modify_libraries;
  std::optional<std::int32_t> user_id;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  CanUpdateApplication,
  CanModifyHubDatetime,
  CanDeleteRecipeLogs,
  CanDownloadRecipeLogs,
  CanModifyRecipes,
  CanModifyLibraries,
  UserId,
};

}  // namespace orv_entity::user_permissions

// Six of these members share one type, so swapping two would still compile but pair flags with the
// wrong columns.
ORV_ENTITY_TABLE(user_permissions, std::make_tuple(&M::id, &M::can_update_application, &M::can_modify_hub_datetime,
                                                   &M::can_delete_recipe_logs, &M::can_download_recipe_logs,
                                                   &M::can_modify_recipes, &M::can_modify_libraries, &M::user_id))
