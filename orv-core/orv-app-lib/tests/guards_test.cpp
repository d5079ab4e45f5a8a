/*
 * Checks the guards that choose a route by content type. The comparison is exact, so a charset
 * parameter or other letter case makes a request match neither guard.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/server/guards.hpp"

namespace guards_test {

using namespace orv_app_lib;

TEST(Guards, ContentTypeMustMatchExactly) {
  struct Case {
    const char* header;  // nullptr: no content type
    bool json;
    bool form;
  } cases[] = {
      {"application/json", true, false},
      {"application/x-www-form-urlencoded", false, true},
      {nullptr, false, false},
      {"application/json; charset=utf-8", false, false},
      {"Application/JSON", false, false},
      {"text/plain", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    web::Request req;
    // The header is added only for a non-null entry, which keeps a missing header and an empty one
    // as separate cases.
    if (c.header) req.headers.add("Content-Type", c.header);
    EXPECT_EQ(server::guards::accepts_json(req), c.json) << (c.header ? c.header : "none");
    EXPECT_EQ(server::guards::accepts_form(req), c.form) << (c.header ? c.header : "none");
  }
}

}  // namespace guards_test
