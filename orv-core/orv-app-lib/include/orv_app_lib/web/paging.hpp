#pragma once
// Paged lists: the list query, paging parameters from it, and the page with
// its counts. The persistence layer's paged lists name them from here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv_app_lib::web::pagination {

struct PaginationRequestQuery {
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> per_page;
  std::optional<std::string> sort_key;
  std::optional<std::uint64_t> sort_order;
  std::optional<std::uint64_t> aged;
};

enum class SortOrder : std::uint8_t { Asc, Desc };

template <class C>
struct PaginationParams {
  SortOrder order = SortOrder::Desc;
  std::uint64_t page = 1;
  std::uint64_t per_page = 20;
  C sort_column{};
  SortOrder sort_order() const { return order; }
};

// Page 1 when absent or 0; 20 per page when absent, else clamped to 10..100;
// ascending only for sort_order 0.
template <class C>
PaginationParams<C> parse_params(const std::optional<PaginationRequestQuery>& q, C column) {
  PaginationParams<C> p;
  p.sort_column = column;
  if (!q) return p;
  if (q->page) p.page = *q->page == 0 ? 1 : *q->page;
  if (q->per_page) p.per_page = *q->per_page < 10 ? 10 : *q->per_page > 100 ? 100 : *q->per_page;
  p.order = q->sort_order && *q->sort_order == 0 ? SortOrder::Asc : SortOrder::Desc;
  return p;
}

// What the pagination block is made from.
struct PageInfo {
  SortOrder order = SortOrder::Desc;
  std::uint64_t page = 1;
  std::uint64_t per_page = 20;
  std::optional<std::string> sort_key;  // the query's text, matched or not
  std::int32_t total_records = 0;
  std::int32_t total_pages = 0;  // pages that hold the rows, rounded up
};

template <class Row>
struct Page {
  std::vector<Row> rows;
  PageInfo info;
};

}  // namespace orv_app_lib::web::pagination
