/*
 * Checks both directions of paging: a query string is decoded into pairs and read into typed
 * parameters or an error text, and a PageInfo is turned into the JSON block with its neighbouring
 * page numbers.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/web/pagination.hpp"

namespace pagination_test {

using namespace orv_app_lib::web;
using namespace orv_app_lib::web::pagination;

TEST(Pagination, QueryReader) {
  struct Case {
    std::string query;
    std::optional<std::string> error;  // nullopt: read
  };
  // "%2B3" decodes to "+3", whose sign the integer reader accepts. 18446744073709551616 is 2^64,
  // one more than a uint64_t holds. A key such as x is let through, but a repeated page is
  // refused.
  std::vector<Case> cases{
      {"", std::nullopt},
      {"page=5&per_page=55&sort_key=Name&sort_order=7&aged=1&x=y", std::nullopt},
      {"page=%2B3", std::nullopt},
      {"page=+3", "invalid digit found in string"},  // '+' decodes to a space
      {"page=-1", "invalid digit found in string"},
      {"page=1.5", "invalid digit found in string"},
      {"page=abc", "invalid digit found in string"},
      {"page=", "cannot parse integer from empty string"},
      {"page=18446744073709551616", "number too large to fit in target type"},
      {"page=1&page=2", "duplicate field `page`"},
  };
  for (const auto& c : cases) {
    auto r = query_from_pairs(decode_query(c.query));
    if (!c.error) {
      EXPECT_TRUE(r) << c.query;
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error(), *c.error) << c.query;
    }
  }
  auto q = query_from_pairs(decode_query("page=5&per_page=55&sort_key=Name&sort_order=7"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->page, 5u);
  EXPECT_EQ(q->sort_key, "Name");
}

// next_page is not bounded by total_pages: page 1 of 1 gives 2. Absent values are written as null.
TEST(Pagination, BlockSaturatesAndWritesAllKeys) {
  PageInfo info;
  info.page = 1;
  info.per_page = 10;
  info.order = SortOrder::Asc;
  info.total_records = 3;
  info.total_pages = 1;
  EXPECT_EQ(common::json::to_string(PaginationResponsePayload::from_params(info)),
            R"({"next_url":null,"prev_url":null,"next_page":2,"prev_page":0,"page":1,"per_page":10,)"
            R"("sort_key":null,"sort_order":0,"total_records":3,"total_pages":1})");
  // Adding 1 here would wrap to 0, and subtracting 1 from page 0 below would wrap to the maximum;
  // both stay put.
  info.page = std::numeric_limits<uint64_t>::max();
  auto p = PaginationResponsePayload::from_params(info);
  EXPECT_EQ(p.next_page, std::numeric_limits<uint64_t>::max());
  info.page = 0;
  EXPECT_EQ(PaginationResponsePayload::from_params(info).prev_page, 0u);
}

}  // namespace pagination_test
