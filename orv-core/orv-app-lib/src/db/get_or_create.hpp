#pragma once
// Rows that sit beside an account (permissions, settings) and the policy row:
// the first row by id, created once even when first uses race.

#include "orv_entity/crud.hpp"

namespace orv_app_lib::db::detail {

// The row of lowest id whose `column` equals `value`, so a table that already
// holds duplicates answers the same row every time.
template <class M>
orv_entity::DbResult<std::optional<M>> first_by(const orv_entity::DatabaseConnection& db, std::string_view column,
                                                orv_entity::Value value) {
  const std::string sql = "SELECT " + orv_entity::column_list<M>() + " FROM " +
                          orv_entity::quote_ident(orv_entity::ModelInfo<M>::table().name) + " WHERE " +
                          orv_entity::quote_ident(column) + " = ? ORDER BY \"id\" LIMIT 1";
  const orv_entity::Value params[] = {std::move(value)};
  return orv_entity::select_one<M>(db, sql, params);
}

// read(db) -> DbResult<optional<M>>, insert(db) -> DbResult<M>. A missing
// row is read again and inserted inside one write transaction (the caller's
// when it has one open), so parallel first uses make one row.
template <class M, class Read, class Insert>
orv_entity::DbResult<M> get_or_create(const orv_entity::DatabaseConnection& db, Read&& read, Insert&& insert) {
  auto row = ORV_TRY(read(db));
  if (row) return std::move(*row);
  if (db.in_transaction()) return insert(db);
  auto tx = ORV_TRY(db.begin());
  auto again = ORV_TRY(read(tx.db()));
  if (again) return std::move(*again);
  auto made = ORV_TRY(insert(tx.db()));
  ORV_TRY(tx.commit());
  return made;
}

}  // namespace orv_app_lib::db::detail
