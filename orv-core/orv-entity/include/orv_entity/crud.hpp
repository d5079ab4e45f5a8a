#pragma once
// Statements built from table descriptions; every value is bound.

#include <optional>
#include <string>
#include <vector>

#include "orv_entity/model.hpp"

namespace orv_entity {

inline std::string quote_ident(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// "a", "b", ... of the record's columns (qualified by `table` when given).
template <class M>
std::string column_list(std::string_view table = {}) {
  std::string s;
  for (const auto& c : ModelInfo<M>::columns()) {
    if (!s.empty()) s += ", ";
    if (!table.empty()) s += quote_ident(table) + ".";
    s += quote_ident(c.name);
  }
  return s;
}

// A failed write reached through a statement that returns rows.
inline DbErr as_exec(DbErr e) {
  if (e.kind == DbErr::Kind::Query) e.kind = DbErr::Kind::Exec;
  return e;
}

// Runs a select and reads every row as M.
template <class M>
DbResult<std::vector<M>> select_models(const DatabaseConnection& db, std::string_view sql,
                                       std::span<const Value> params = {}) {
  std::vector<M> out;
  auto r = db.query(sql, params, [&](const Row& row) -> DbStatus {
    auto m = ORV_TRY(read_model<M>(row));
    out.push_back(std::move(m));
    return orv_util::Ok{};
  });
  if (!r) return orv_util::err(std::move(r).error());
  return out;
}

template <class M>
DbResult<std::optional<M>> select_one(const DatabaseConnection& db, std::string_view sql,
                                      std::span<const Value> params = {}) {
  auto rows = ORV_TRY(select_models<M>(db, sql, params));
  if (rows.empty()) return std::optional<M>{};
  return std::optional<M>(std::move(rows.front()));
}

// The first row whose `column` equals `value` (no ordering).
template <class M>
DbResult<std::optional<M>> find_one_by(const DatabaseConnection& db, std::string_view column, Value value) {
  const std::string sql = "SELECT " + column_list<M>() + " FROM " + quote_ident(ModelInfo<M>::table().name) +
                          " WHERE " + quote_ident(column) + " = ? LIMIT 1";
  const Value params[] = {std::move(value)};
  return select_one<M>(db, sql, params);
}

namespace detail {
// "INSERT INTO ..." of the set and unchanged slots, their values in `params`.
template <class M>
std::string insert_sql(const ActiveModel<M>& am, std::vector<Value>& params) {
  const auto cols = ModelInfo<M>::columns();
  std::string names, marks;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const Slot& s = am.slot(i);
    if (s.state == SlotState::NotSet) continue;
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += quote_ident(cols[i].name);
    marks += '?';
    params.push_back(s.value);
  }
  std::string sql = "INSERT INTO " + quote_ident(ModelInfo<M>::table().name);
  sql += names.empty() ? " DEFAULT VALUES" : " (" + names + ") VALUES (" + marks + ")";
  return sql;
}
}  // namespace detail

// Inserts the set and unchanged slots; gives back the stored row.
template <class M>
DbResult<M> insert(const DatabaseConnection& db, const ActiveModel<M>& am) {
  std::vector<Value> params;
  const std::string sql = detail::insert_sql(am, params) + " RETURNING " + column_list<M>();
  auto res = select_one<M>(db, sql, params);
  if (!res) return orv_util::err(as_exec(std::move(res).error()));
  auto row = std::move(*res);
  if (!row) return orv_util::err(DbErr::exec("insert returned no row"));
  return std::move(*row);
}

// As insert(), giving back only the new row's id (the stored row is not read).
template <class M>
DbResult<std::int64_t> insert_id(const DatabaseConnection& db, const ActiveModel<M>& am) {
  std::vector<Value> params;
  const std::string sql = detail::insert_sql(am, params) + " RETURNING \"id\"";
  std::optional<std::int64_t> id;
  auto res = db.query(sql, params, [&](const Row& row) -> DbStatus {
    auto v = ORV_TRY(row.get("id", ColumnKind::BigInteger));
    if (auto* n = std::get_if<std::int64_t>(&v.storage())) id = *n;
    return orv_util::Ok{};
  });
  if (!res) return orv_util::err(as_exec(std::move(res).error()));
  if (!id) return orv_util::err(DbErr::exec("insert returned no row"));
  return *id;
}

// Writes the set slots to the row found by id; with none set, writes nothing
// and gives back the record the slots hold.
template <class M>
DbResult<M> update(const DatabaseConnection& db, const ActiveModel<M>& am) {
  const auto cols = ModelInfo<M>::columns();
  std::string sets;
  std::vector<Value> params;
  for (std::size_t i = 1; i < cols.size(); ++i) {
    const Slot& s = am.slot(i);
    if (s.state != SlotState::Set) continue;
    if (!sets.empty()) sets += ", ";
    sets += quote_ident(cols[i].name) + " = ?";
    params.push_back(s.value);
  }
  if (sets.empty()) return am.to_model();
  assert(am.slot(0).state != SlotState::NotSet);
  params.push_back(am.slot(0).value);
  const std::string sql = "UPDATE " + quote_ident(ModelInfo<M>::table().name) + " SET " + sets +
                          " WHERE \"id\" = ? RETURNING " + column_list<M>();
  auto res = select_one<M>(db, sql, params);
  if (!res) return orv_util::err(as_exec(std::move(res).error()));
  auto row = std::move(*res);
  if (!row) return orv_util::err(DbErr::not_found("None of the records are updated"));
  return std::move(*row);
}

}  // namespace orv_entity
