/*
 * Checks how uploaded CSV bytes become JSON and how they answer a recipe's pending input. The
 * parser returns rows as arrays of texts or an error of kind Csv; the upload call stores those
 * rows as the input's value and, if that input pauses the recipe and a process is recorded, sets
 * it running again.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/state/recipe.hpp"
#include "orv_app_lib/state/recipe/csv.hpp"
#include "recipe_fixture.hpp"

namespace recipe_csv_test {

using common::json::Json;
using common::types::user::UserId;
using orv_app_lib::error::Error;
using orv_app_lib::state::recipe::csv::parse_csv_bytes_to_json;

// Numbers stay texts. A blank line is skipped, so "x\n\n7\n" gives two rows, while empty input
// gives one empty row.
TEST(RecipeCsv, RecordsAsArraysOfTexts) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"a,b\n1,2", R"([["a","b"],["1","2"]])"},
      {"", R"([[]])"},
      {"a,b\r\n1,2\r\n", R"([["a","b"],["1","2"]])"},
      {"x\n\n7\n", R"([["x"],["7"]])"},
      {"name,note\n\"Smith, J\",\"said \"\"hi\"\"\nthen left\"\n",
       R"([["name","note"],["Smith, J","said \"hi\"\nthen left"]])"},
      {"a,b\n,\n", R"([["a","b"],["",""]])"},
      {"t\n\xc3\xa9t\xc3\xa9\n", R"([["t"],["été"]])"},
  };
  for (const auto& c : cases) {
    auto r = parse_csv_bytes_to_json(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().display();
    EXPECT_EQ(*r, Json::parse(c.want)) << c.in;
  }
}

TEST(RecipeCsv, MalformedUploads) {
  // A row longer than the first, a row shorter than the first, and bytes that are not UTF-8.
  for (std::string in : {std::string("a,b\n1,2,3\n"), std::string("a,b\n1\n"), std::string("a\n\xff\xfe\n")}) {
    auto r = parse_csv_bytes_to_json(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().kind(), Error::Kind::Csv);
  }
}

TEST(RecipeCsv, AMillionFieldsAtMost) {
  std::string at_limit;
  for (int r = 0; r < 1000; ++r) {
    for (int f = 0; f < 1000; ++f) at_limit += f ? ",x" : "x";
    at_limit += "\n";
  }
  auto ok = parse_csv_bytes_to_json(at_limit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1000u);
  // One more "x" is field 1000001, and 1000000 commas separate 1000001 empty fields. The lone "x"
  // is also a short row, but the count is what gets reported.
  for (const std::string& over : {at_limit + "x", std::string(1'000'000, ',')}) {
    auto r = parse_csv_bytes_to_json(over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Csv);
    EXPECT_EQ(r.error().display(), "CSV error: more than 1000000 fields");
  }
}

TEST(RecipeCsv, UploadAnswersThePendingInput) {
  recipe_test::Session s;
  const UserId user = UserId::user(4);
  auto recipe = s.state.setup(user).recipe();
  namespace control = orv_app_lib::state::recipe;

  // Nothing pending: nothing stored.
  ASSERT_TRUE(control::set_recipe_csv_input(s.state, user, "a\n1\n"));
  EXPECT_FALSE(recipe.get_input());

  orv_types::recipe::Input input;
  input.message = "table?";
  // This flag lets the answer resume the recipe.
  input.pause_recipe = true;
  recipe.set_input(input);
  recipe.update_status("paused");
  auto bad = control::set_recipe_csv_input(s.state, user, "a,b\n1,2,3\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Csv);
  // The refused upload leaves the input pending and without a value.
  EXPECT_FALSE(recipe.get_input_value());

  ASSERT_TRUE(control::set_recipe_csv_input(s.state, user, "a,b\n1,2\n"));
  EXPECT_EQ(recipe.get_input_value(), Json::parse(R"([["a","b"],["1","2"]])"));
  // Resuming needs a process: without one the status stays.
  EXPECT_EQ(recipe.get_status(), orv_types::recipe::RecipeStatus::Paused);

  recipe_test::Sleeper child;
  control::set_recipe_pid(s.state, user, static_cast<std::uint64_t>(child.pid));
  // The earlier upload did not consume the input, so it can be answered again, this time with a
  // process to resume.
  ASSERT_TRUE(control::set_recipe_csv_input(s.state, user, "a\n"));
  EXPECT_EQ(recipe.get_status(), orv_types::recipe::RecipeStatus::Running);
}

}  // namespace recipe_csv_test
