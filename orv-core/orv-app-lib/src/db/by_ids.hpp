#pragma once
// Rows whose id is one of a list, read with one statement whatever its length.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orv_entity/crud.hpp"

namespace orv_app_lib::db {

// The ids as one JSON array, for `IN (SELECT value FROM json_each(?))`.
inline orv_entity::Value ids_value(const std::vector<std::int32_t>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(ids[i]);
  }
  return orv_entity::Value(s + "]");
}

template <class M>
orv_entity::DbResult<std::vector<M>> by_ids(const orv_entity::DatabaseConnection& db, std::string_view table,
                                            const std::vector<std::int32_t>& ids) {
  const std::string sql = "SELECT " + orv_entity::column_list<M>() + " FROM " + orv_entity::quote_ident(table) +
                          " WHERE \"id\" IN (SELECT value FROM json_each(?))";
  const orv_entity::Value params[] = {ids_value(ids)};
  return orv_entity::select_models<M>(db, sql, params);
}

}  // namespace orv_app_lib::db
