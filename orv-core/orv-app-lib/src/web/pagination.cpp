/*
 * Parses paging parameters from a query and fills in the paging part of a response.
 * query_from_pairs looks up a fixed set of keys and sends the numeric ones through parse_u64,
 * leaving absent ones at their defaults. Keys outside that set are ignored.
 */
#include "orv_app_lib/web/pagination.hpp"

#include <limits>

namespace orv_app_lib::web::pagination {

orv_util::Result<uint64_t, std::string> parse_u64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return orv_util::err(std::string("cannot parse integer from empty string"));
  uint64_t v = 0;
  bool overflow = false;
  for (char c : t) {
    if (c < '0' || c > '9') return orv_util::err(std::string("invalid digit found in string"));
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. From 1844674407370955161 a final 5 still fits,
    // while a 6 overflows. The scan then goes on, so a bad character later in the text is reported
    // in preference to the overflow.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
      overflow = true;
    else
      v = v * 10 + d;
  }
  if (overflow) return orv_util::err(std::string("number too large to fit in target type"));
  return v;
}

orv_util::Result<PaginationRequestQuery, std::string> query_from_pairs(const QueryPairs& pairs) {
  PaginationRequestQuery q;
  // Keys are checked in this order and not in the order of the URL, so with several bad values the
  // first one listed here decides the error.
  for (std::string_view key : {"page", "per_page", "sort_key", "sort_order", "aged"}) {
    bool repeated = false;
    auto v = query_value(pairs, key, &repeated);
    if (repeated) return orv_util::err("duplicate field `" + std::string(key) + "`");
    if (!v) continue;
    if (key == "sort_key") {
      q.sort_key = *v;
      continue;
    }
    auto n = parse_u64(*v);
    if (!n) return orv_util::err(n.error());
    if (key == "page")
      q.page = *n;
    else if (key == "per_page")
      q.per_page = *n;
    else if (key == "sort_order")
      q.sort_order = *n;
    else
      q.aged = *n;
  }
  return q;
}

PaginationResponsePayload PaginationResponsePayload::from_params(const PageInfo& info) {
  PaginationResponsePayload p;
  constexpr auto kMax = std::numeric_limits<uint64_t>::max();
  // Both neighbours are clamped only at the ends of the integer range, not at total_pages, so
  // next_page can point past the last page. Page 0 gives prev_page 0 and next_page 1.
  p.next_page = info.page == kMax ? kMax : info.page + 1;
  p.prev_page = info.page == 0 ? 0 : info.page - 1;
  p.page = info.page;
  p.per_page = info.per_page;
  p.sort_key = info.sort_key;
  p.sort_order = info.order == SortOrder::Desc ? 1 : 0;
  p.total_records = info.total_records;
  p.total_pages = info.total_pages;
  return p;
}

}  // namespace orv_app_lib::web::pagination
