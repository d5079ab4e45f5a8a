#pragma once
// Stored setups, layouts and recipes taken by lists of ids: one select (no
// ordering; an empty list selects nothing) and one owner-bound delete each.

#include <cstdint>
#include <vector>

#include "orv_entity/db.hpp"
#include "orv_entity/layout_table.hpp"
#include "orv_entity/recipe_table.hpp"
#include "orv_entity/setup_table.hpp"

namespace orv_app_lib::db {

namespace setup {
orv_entity::DbResult<std::vector<orv_entity::setup::Model>> get_setups_by_ids(const orv_entity::DatabaseConnection& db,
                                                                              const std::vector<std::int32_t>& ids);
// Rows deleted: those with an id in `ids` owned by `owner`.
orv_entity::DbResult<std::int64_t> delete_user_setups(const orv_entity::DatabaseConnection& db, std::int32_t owner,
                                                      const std::vector<std::int32_t>& ids);
}  // namespace setup

namespace layout {
orv_entity::DbResult<std::vector<orv_entity::layout::Model>> get_layouts_by_ids(
    const orv_entity::DatabaseConnection& db, const std::vector<std::int32_t>& ids);
orv_entity::DbResult<std::int64_t> delete_user_layouts(const orv_entity::DatabaseConnection& db, std::int32_t owner,
                                                       const std::vector<std::int32_t>& ids);
}  // namespace layout

namespace recipe {
orv_entity::DbResult<std::vector<orv_entity::recipe::Model>> get_recipes_by_ids(
    const orv_entity::DatabaseConnection& db, const std::vector<std::int32_t>& ids);
orv_entity::DbResult<std::int64_t> delete_user_recipes(const orv_entity::DatabaseConnection& db, std::int32_t owner,
                                                       const std::vector<std::int32_t>& ids);
}  // namespace recipe

}  // namespace orv_app_lib::db
