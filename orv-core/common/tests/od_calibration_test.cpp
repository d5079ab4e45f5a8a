/*
 * Covers the conversion of set-config input into an optical density calibration update. Each array
 * element belongs to one probe, and each of its keys, such as tx[0], names a field and a point;
 * the result is indexed as sets[probe][point]. The first two tests call the conversion directly,
 * while the last goes through the whole command, where a bad key or value fails the command
 * instead of yielding part of it.
 */
#include <gtest/gtest.h>

#include "common/action/od_calibration.hpp"
#include "common/json/json.hpp"

namespace od_calibration_test {

using namespace common::action::od_calibration;
namespace json = common::json;

namespace {

// Copies the top-level array into the vector that the conversion takes.
std::vector<json::Json> elements(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value());
  return std::vector<json::Json>(v->begin(), v->end());
}

}  // namespace

TEST(OdCalibration, KeysAddressPointsAndFields) {
  auto u = convert_to_calibration_point_update(elements(R"([{"tx[0]": 1200, "od[0]": 0.1, "mcfarland[0]": 0.5}])"));
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->sets[0][0].has_value());
  EXPECT_EQ(*u->sets[0][0]->tx, 1200.0f);
  EXPECT_EQ(*u->sets[0][0]->od, 0.1f);
  EXPECT_EQ(*u->sets[0][0]->mcfarland, 0.5f);
  // Counting the filled slots over all probes shows that one point was set and nothing else was
  // touched.
  int present = 0;
  for (auto& set : u->sets)
    for (auto& slot : set) present += slot.has_value();
  EXPECT_EQ(present, 1);

  // Unclosed bracket, "+" and leading zeros address point 0; tx[0] sorts last and wins.
  u = convert_to_calibration_point_update(elements(R"([{"tx[0": 1, "tx[+0]": 2, "tx[00]": 3, "tx[0]": 4, "[1]tx": 5,
                                                       "code[2]": 6, "od[3]": null, "tx[7]": 8}])"));
  ASSERT_TRUE(u.has_value());
  // Four spellings address this point with the values 1 to 4, and the 4 of tx[0] remains.
  EXPECT_EQ(*u->sets[0][0]->tx, 4.0f);
  // The field name may also follow the bracket, as in [1]tx.
  EXPECT_EQ(*u->sets[0][1]->tx, 5.0f);
  // The field is found inside a longer word: code contains od, so the 6 goes there and not to tx.
  EXPECT_EQ(*u->sets[0][2]->od, 6.0f);
  EXPECT_FALSE(u->sets[0][2]->tx.has_value());
  ASSERT_TRUE(u->sets[0][3].has_value());
  // A null value still creates the point, but with no field set; that differs from a slot without
  // a point.
  EXPECT_EQ(*u->sets[0][3], od::config::OptionalCalibrationPoint{});

  // A non-object skips its probe; a fourth element is ignored, even malformed.
  u = convert_to_calibration_point_update(elements(R"([{}, 7, {"od[4]": 1.5}, {"bad": 1}])"));
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->sets[1][0].has_value());
  // The skipped element keeps its place, so the third element still fills probe index 2.
  EXPECT_EQ(*u->sets[2][4]->od, 1.5f);
}

TEST(OdCalibration, MalformedKeysFailTheWholeUpdate) {
  // The twenty-digit index is too large for 64 bits. In the last row a valid key precedes the bad
  // one in the third element, and the update fails all the same.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"tx": 1}])", "Invalid key format"},     {R"([{"tx[-1]": 1}])", "Invalid index format"},
      {R"([{"tx[]": 1}])", "Invalid index format"}, {R"([{"tx[99999999999999999999]": 1}])", "Invalid index format"},
      {R"([{"TX[0]": 1}])", "Unexpected key"},      {R"([{}, {}, {"tx[0]": 1, "x[1]": 2}])", "Unexpected key"},
  };
  for (auto [text, message] : cases) {
    auto u = convert_to_calibration_point_update(elements(text));
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_NE(u.error().text().find(message), std::string::npos) << text << ": " << u.error().text();
  }
}

TEST(OdCalibration, SetConfigCommandFailsWholeWhenTheUpdateIsBad) {
  using common::action::set_config::Form1;
  // (payload, error or null, named, update)
  const std::tuple<const char*, const char*, bool, bool> cases[] = {
      {R"({"base": {"name": "od1"}, "stat": null, "config": [{"tx[0]": 5}]})", nullptr, true, true},
      {R"({"base": {"name": "od1"}, "stat": null, "config": []})", nullptr, true, true},
      {R"({"base": {"name": "od1"}, "stat": null, "config": {"tx[0]": 5}})", nullptr, true, false},
      {R"({"base": {}, "stat": null, "config": null})", nullptr, false, false},
      {R"({"base": {"name": "od1"}, "stat": null, "config": [{"tx": 5}]})", "Error: Invalid key format", false, false},
      {R"({"base": {"name": "od1"}, "stat": null, "config": [{"tx[x]": 5}]})", "Error: Invalid index format", false,
       false},
      {R"({"base": {"name": "od1"}, "stat": null, "config": [{"q[0]": 5}]})", "Error: Unexpected key", false, false},
      {R"({"base": {"name": "od1"}, "stat": null, "config": [{"tx[0]": 1e39}]})", "expected a finite f32", false,
       false},
  };
  for (auto [text, error, named, update] : cases) {
    auto p = json::from_str<Form1>(text);
    ASSERT_TRUE(p.has_value()) << text;
    // Parsing the form succeeds in every row, so the errors expected here come from this
    // conversion.
    auto c = to_optical_density_set_config(*p);
    if (error) {
      ASSERT_FALSE(c.has_value()) << text;
      EXPECT_NE(c.error().text().find(error), std::string::npos) << text << ": " << c.error().text();
      continue;
    }
    ASSERT_TRUE(c.has_value()) << text;
    EXPECT_EQ(c->name.has_value(), named) << text;
    if (named) {
      EXPECT_EQ(c->name->str(), "od1");
    }
    // The stored configuration stays unset in each successful row, with or without a point update.
    EXPECT_FALSE(c->stored_config.has_value());
    EXPECT_EQ(c->point_update.has_value(), update) << text;
  }
}

}  // namespace od_calibration_test
