/*
 * Reads and deletes many setups, layouts or recipes with one statement each. The three namespaces
 * differ only in model and table name; reads go through by_ids and deletes through delete_owned,
 * and both bind the id list as a single JSON array. Only the deletes are limited to an owner.
 */
#include "orv_app_lib/db/documents_batch.hpp"

#include <string>

#include "by_ids.hpp"
#include "orv_entity/crud.hpp"

namespace orv_app_lib::db {
namespace {

// Ids that belong to another account are passed over without an error, as are ids that do not
// exist. The ids {4, 9} are bound as "[4,9]"; an empty list becomes "[]", which matches nothing.
orv_entity::DbResult<std::int64_t> delete_owned(const orv_entity::DatabaseConnection& db, std::string_view table,
                                                std::int32_t owner, const std::vector<std::int32_t>& ids) {
  const std::string sql = "DELETE FROM " + orv_entity::quote_ident(table) +
                          " WHERE \"id\" IN (SELECT value FROM json_each(?)) AND \"user_id\" = ?";
  // Bound by position: the id array to the first placeholder, the owner to the second.
  const orv_entity::Value params[] = {ids_value(ids), orv_entity::Value(owner)};
  return db.execute(sql, params);
}

}  // namespace

namespace setup {
// Rows of any owner are returned. Missing ids are left out, a repeated id gives one row, and with
// no ORDER BY the caller must match rows by id, not by position in the list.
orv_entity::DbResult<std::vector<orv_entity::setup::Model>> get_setups_by_ids(const orv_entity::DatabaseConnection& db,
                                                                              const std::vector<std::int32_t>& ids) {
  return by_ids<orv_entity::setup::Model>(db, "setup", ids);
}
orv_entity::DbResult<std::int64_t> delete_user_setups(const orv_entity::DatabaseConnection& db, std::int32_t owner,
                                                      const std::vector<std::int32_t>& ids) {
  return delete_owned(db, "setup", owner, ids);
}
}  // namespace setup

namespace layout {
orv_entity::DbResult<std::vector<orv_entity::layout::Model>> get_layouts_by_ids(
    const orv_entity::DatabaseConnection& db, const std::vector<std::int32_t>& ids) {
  return by_ids<orv_entity::layout::Model>(db, "layout", ids);
}
orv_entity::DbResult<std::int64_t> delete_user_layouts(const orv_entity::DatabaseConnection& db, std::int32_t owner,
                                                       const std::vector<std::int32_t>& ids) {
  return delete_owned(db, "layout", owner, ids);
}
}  // namespace layout

namespace recipe {
orv_entity::DbResult<std::vector<orv_entity::recipe::Model>> get_recipes_by_ids(
    const orv_entity::DatabaseConnection& db, const std::vector<std::int32_t>& ids) {
  return by_ids<orv_entity::recipe::Model>(db, "recipe", ids);
}
orv_entity::DbResult<std::int64_t> delete_user_recipes(const orv_entity::DatabaseConnection& db, std::int32_t owner,
                                                       const std::vector<std::int32_t>& ids) {
  return delete_owned(db, "recipe", owner, ids);
}
}  // namespace recipe

}  // namespace orv_app_lib::db
