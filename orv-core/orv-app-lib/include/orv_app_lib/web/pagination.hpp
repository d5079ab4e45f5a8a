#pragma once
// Pagination of list routes: the query reader and the reply's pagination block.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json.hpp"
#include "orv_app_lib/web/paging.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web::pagination {

// Reads page, per_page, sort_key, sort_order and aged from decoded query
// pairs: unsigned decimal numbers; unknown keys skipped; a repeated key fails.
orv_util::Result<PaginationRequestQuery, std::string> query_from_pairs(const QueryPairs& pairs);

// Unsigned 64-bit decimal (optional leading '+'), with the integer parser's texts.
orv_util::Result<uint64_t, std::string> parse_u64(std::string_view text);

struct PaginationResponsePayload {
  std::optional<std::string> next_url;
  std::optional<std::string> prev_url;
  std::optional<uint64_t> next_page;
  std::optional<uint64_t> prev_page;
  uint64_t page = 1;
  uint64_t per_page = 20;
  std::optional<std::string> sort_key;
  uint64_t sort_order = 1;
  int32_t total_records = 0;
  int32_t total_pages = 0;

  // Next and previous page saturate at the ends of the number range.
  static PaginationResponsePayload from_params(const PageInfo& info);
};

}  // namespace orv_app_lib::web::pagination

template <>
struct orv_app_lib::web::QueryDecode<orv_app_lib::web::pagination::PaginationRequestQuery> {
  static orv_util::Result<orv_app_lib::web::pagination::PaginationRequestQuery, std::string> decode(
      const QueryPairs& q) {
    return orv_app_lib::web::pagination::query_from_pairs(q);
  }
};

template <>
struct common::json::Record<orv_app_lib::web::pagination::PaginationResponsePayload> {
  using P = orv_app_lib::web::pagination::PaginationResponsePayload;
  static constexpr std::string_view name = "PaginationResponsePayload";
  static constexpr auto fields = std::make_tuple(
      field("next_url", &P::next_url), field("prev_url", &P::prev_url), field("next_page", &P::next_page),
      field("prev_page", &P::prev_page), field("page", &P::page), field("per_page", &P::per_page),
      field("sort_key", &P::sort_key), field("sort_order", &P::sort_order), field("total_records", &P::total_records),
      field("total_pages", &P::total_pages));
};
