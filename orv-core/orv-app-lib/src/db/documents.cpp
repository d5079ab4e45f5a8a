/*
 * Looks up documents by name and owner, and stores a copy of a setup whose two JSON columns come
 * from the caller as ready text.
 */
#include "orv_app_lib/db/documents.hpp"

namespace orv_app_lib::db {

// A NULL name would match no row, since = in SQL is not true for NULL.
orv_entity::DbResult<bool> detail::document_exists(const orv_entity::DatabaseConnection& db, std::string_view table,
                                                   const std::optional<std::string>& name, std::int32_t user_id) {
  const std::string sql = "SELECT \"id\" FROM " + orv_entity::quote_ident(table) +
                          " WHERE \"name\" = ? AND \"user_id\" = ? LIMIT 1";
  const orv_entity::Value params[] = {orv_entity::Value(name), orv_entity::Value(user_id)};
  bool found = false;
  ORV_TRY(db.query(sql, params, [&](const orv_entity::Row&) -> orv_entity::DbStatus {
    found = true;
    return orv_util::Ok{};
  }));
  return found;
}

orv_entity::DbResult<std::int64_t> setup::create_setup_texts(const orv_entity::DatabaseConnection& db,
                                                             const orv_entity::setup::Model& source,
                                                             std::optional<std::string> setup,
                                                             std::optional<std::string> sandbox_data,
                                                             std::int32_t owner) {
  using C = orv_entity::setup::Column;
  // The order matters: the copy comes first, then the two JSON slots are emptied and the owner is
  // set, so neither the source's texts nor its owner can end up in the new row. A text passed as
  // nullopt leaves its slot not set rather than falling back to the source's value.
  auto am = new_document<orv_entity::setup::Model>();
  copy_document(source, am);
  am.not_set(C::Setup);
  am.not_set(C::SandboxData);
  // A JSON column holds the value's text: the same bytes bound as text.
  if (setup) am.set(C::Setup, orv_entity::Value(std::move(*setup)));
  if (sandbox_data) am.set(C::SandboxData, orv_entity::Value(std::move(*sandbox_data)));
  am.set(C::UserId, owner);
  return orv_entity::insert_id(db, am);
}

}  // namespace orv_app_lib::db
