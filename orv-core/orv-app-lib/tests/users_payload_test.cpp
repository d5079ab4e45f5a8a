/*
 * Checks that user-list replies begin with their own list key and carry the pagination keys beside
 * it at the same level, and that a list never filled is written as null, not as an empty array.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/web/users.hpp"

namespace users_payload_test {

using namespace orv_app_lib::web::users;

TEST(UserLists, ListThenPaginationKeys) {
  GetUsersResponsePayload none;
  auto v = common::json::to_value(none);
  ASSERT_EQ(v.size(), 11u);
  EXPECT_EQ(v.begin().key(), "users");
  EXPECT_TRUE(v["users"].is_null());
  EXPECT_EQ(v["page"], 1);

  GetUserRecipesResponsePayload recipes;
  orv_entity::setup::ModelSmall s;
  s.id = 3;
  recipes.list = std::vector{s};
  auto r = common::json::to_value(recipes);
  EXPECT_EQ(r["recipes"][0], orv_entity::to_json(s));  // the setup's short shape
  EXPECT_TRUE(r.contains("total_records"));

  std::vector<std::pair<std::string, common::json::Json>> keys{
      {"setups", common::json::to_value(GetUserSetupsResponsePayload{})},
      {"layouts", common::json::to_value(GetUserLayoutsResponsePayload{})},
      {"events", common::json::to_value(GetUserLogEventsResponsePayload{})},
  };
  // Relies on JSON objects keeping insertion order; a sorted object would put page before setups.
  for (const auto& [key, json] : keys) EXPECT_EQ(json.begin().key(), key);

  EXPECT_EQ(common::json::to_string(GetUserInfoResponsePayload{}), R"({"info":null})");
}

}  // namespace users_payload_test
