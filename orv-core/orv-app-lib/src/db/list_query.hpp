/*
 * Builds the paged SQL from a ListSpec, runs it while a second thread counts the matching rows,
 * and joins both results into a Page. A caller fills the spec with a select, its sort column and
 * separate parameters for each statement; run_list then adds order, limit and offset itself.
 */
#pragma once
// Runs one page select beside its count statement.

#include <future>
#include <limits>

#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/db/lists.hpp"
#include "orv_entity/crud.hpp"

namespace orv_app_lib::db::detail {

// The count statement of a list, line by line as the lists send it.
inline std::string count_sql(std::string_view table, std::string_view alias, std::string_view where) {
  const std::string indent = "\n            ";
  std::string s = "SELECT count(*) AS _count" + indent + "FROM (SELECT " + std::string(table) + ".id AS " +
                  std::string(alias) + indent + "FROM " + std::string(table);
  if (!where.empty()) s += indent + "WHERE " + std::string(where);
  return s + ") AS anon_1";
}

struct ListSpec {
  std::string select;        // SELECT ... FROM ... [WHERE ...], without order or paging
  // Pasted into the SQL as text, so it must be a known, already quoted column and not a string
  // from a request.
  std::string order_column;  // qualified column of the sort
  // Values for the question marks of select alone, in their order; run_list appends the limit and
  // then the offset.
  std::vector<orv_entity::Value> params;
  std::string count;
  std::vector<orv_entity::Value> count_params;
};

template <class Row, class C>
OpResult<Page<Row>> run_list(const orv_entity::DatabaseConnection& db, ListSpec spec, const PaginationParams<C>& p,
                             const std::optional<std::string>& sort_key) {
  const std::uint64_t skip = p.page - 1;
  // Pages count from 1: page 3 with 25 rows each skips 2 * 25 = 50. The division tests for
  // overflow before multiplying, and a product too large is capped at the highest offset.
  const std::int64_t offset = skip > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / p.per_page
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : static_cast<std::int64_t>(skip * p.per_page);
  std::string sql = spec.select + " ORDER BY " + spec.order_column + (p.order == SortOrder::Asc ? " ASC" : " DESC") +
                    " LIMIT ? OFFSET ?";
  spec.params.emplace_back(static_cast<std::int64_t>(p.per_page));
  spec.params.emplace_back(offset);

  // The count runs on a connection of its own, beside the page select.
  auto count = std::async(std::launch::async, [&db, &spec]() -> orv_entity::DbResult<std::int64_t> {
    std::optional<orv_entity::DbErr> error;
    std::int64_t n = 0;
    auto r = db.query(spec.count, spec.count_params, [&](const orv_entity::Row& row) -> orv_entity::DbStatus {
      auto v = ORV_TRY(row.get("_count", orv_entity::ColumnKind::Integer));
      n = std::get<std::int64_t>(v.storage());
      return orv_util::Ok{};
    });
    if (!r) return orv_util::err(std::move(r).error());
    return n;
  });
  auto rows = orv_entity::select_models<Row>(db, sql, spec.params);
  // Waits before either result is examined, because the task holds references to db and spec. If
  // both statements failed, the select's error is the one returned.
  auto total = count.get();
  if (!rows) return orv_util::err(db_error(std::move(rows).error()));
  if (!total) return orv_util::err(db_error(std::move(total).error()));
  const auto records = static_cast<std::int32_t>(*total);
  const auto per = static_cast<std::int64_t>(p.per_page);
  // Rounds up: 51 records at 25 a page give (51 + 24) / 25 = 3 pages, and 0 records give 0. The
  // sum is made in 64 bits so it cannot overflow near the 32-bit limit.
  const auto pages = static_cast<std::int32_t>((std::int64_t{records} + per - 1) / per);
  return Page<Row>{std::move(*rows), PageInfo{p.order, p.page, p.per_page, sort_key, records, pages}};
}

}  // namespace orv_app_lib::db::detail
