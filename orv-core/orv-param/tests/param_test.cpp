/*
 * Pins down the JSON forms and error texts of Param and SimParam and the update rules of the
 * parameter stores. The store tests feed in lists or reports and then mostly compare the whole
 * store as JSON text, so types, nulls and order are checked together. p builds a Param in one
 * line, and live_text collects what live_into appends. Each test makes its own stores, so none
 * depends on another.
 */
#include <gtest/gtest.h>

#include "orv_param/param.hpp"
#include "orv_param/sim_param.hpp"

namespace param_test {

namespace {
namespace json = common::json;
using namespace orv_param;
using json::Json;

Param p(const char* n, const char* d, Json v, std::optional<std::int64_t> t = std::nullopt) {
  return Param{n, d, std::move(v), t};
}

TEST(Param, JsonForm) {
  // Members out of order and an unknown one are accepted, and a missing t reads as none.
  auto r = json::from_str<Param>(R"({"v": null, "d": "int", "n": "x", "extra": 2})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->t);
  EXPECT_EQ(json::to_string(p("a", "float", 1.5, 17)), R"({"n":"a","d":"float","v":1.5,"t":17})");
  // v may be null but not absent, t must be an integer, and the array form is refused because
  // Param is object_only.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"n": "x", "d": "int"})", "missing field `v`"},
      {R"({"d": "int", "v": 1})", "missing field `n`"},
      {R"({"n": "x", "d": "int", "v": 1, "t": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"("x")", "invalid type: string \"x\", expected struct Param"},
      {R"(["x", "int", 1, null])", "invalid type: sequence, expected struct Param"},
  };
  for (const auto& c : cases) {
    auto e = json::from_str<Param>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().text(), c.error);
  }
}

TEST(Param, DtypeAndCreate) {
  EXPECT_EQ(to_str(Dtype::String), "string");
  EXPECT_FALSE(Dtype::String == "String");
  EXPECT_TRUE(Dtype::Float == "float");
  // "bool" is a valid Dtype text, yet create_param takes only "float" and "int", in lower case.
  EXPECT_FALSE(create_param("bool", "b", true));
  EXPECT_FALSE(create_param("FLOAT", "b", 1));
  auto c = create_param("int", "i", 3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->d, "int");
  EXPECT_FALSE(c->t);
}

std::string live_text(const ParamsList& list) {
  std::string out;
  list.live_into(out);
  return out;
}

TEST(ParamsList, CreateOrUpdateKeepsTypeAndDropsTime) {
  ParamsList list;
  // The time 1000 is dropped, since a new entry is built by Param::make, which leaves t empty.
  list.create_or_update_user_params({p("speed", "int", 3, 1000)});
  EXPECT_EQ(live_text(list), R"({"speed":{"n":"speed","d":"int","v":3,"t":null}})");
  // Of type float, value 4 and time 2000, only the value reaches the existing entry.
  list.create_or_update_user_params({p("speed", "float", 4, 2000)});
  EXPECT_EQ(live_text(list), R"({"speed":{"n":"speed","d":"int","v":4,"t":null}})");
  // With a name twice in one list, the first inserts and the second updates, so 6 remains.
  list.create_or_update_user_params({p("k", "int", 5), p("k", "int", 6)});
  EXPECT_EQ(list.read()->at("k").v, Json(6));
  // A copied list is a handle to the same map, so clearing the copy empties the original.
  ParamsList shared = list;
  shared.clear();
  EXPECT_EQ(live_text(list), "{}");
}

TEST(StoredParams, HistoriesAndReports) {
  StoredDeviceParamsList dev;
  dev.update_from_response({{{3, *json::parse(R"({"x": [2000, 1]})")}}});
  // Time 1000 arrives after 2000, and the map still lists it first.
  dev.update_from_response({{{3, *json::parse(R"({"x": [1000, 2], "y": [5, "a"]})")}}});
  // Same name and same time 5, so "b" replaces "a".
  dev.update_from_response({{{3, *json::parse(R"({"y": [5, "b"]})")}}});
  EXPECT_EQ(json::dump(dev.to_json()), R"({"3":{"x":{"1000":2,"2000":1},"y":{"5":"b"}}})");

  // Three refused reports: a member that is not a pair, a value that is not an object, and a
  // fractional time. Each device is still registered with an empty entry.
  StoredDeviceParamsList bad;
  bad.update_from_response({{{3, *json::parse(R"({"x": [2000, 1.5], "z": 4})")}}});
  bad.update_from_response({{{4, *json::parse(R"([1, 2])")}}});
  bad.update_from_response({{{5, *json::parse(R"({"x": [1.5, 2]})")}}});
  EXPECT_EQ(json::dump(bad.to_json()), R"({"3":{},"4":{},"5":{}})");
  bad.clear_by_id(9);
  bad.clear_by_id(4);
  EXPECT_EQ(json::dump(bad.to_json()), R"({"3":{},"5":{}})");

  StoredParamsList user;
  (*user.write())["a"][999] = 1;
  (*user.write())["a"][1000] = 2;
  user.clear_by_key("missing");
  EXPECT_EQ(json::dump(user.to_json()), R"({"a":{"999":1,"1000":2}})");
  user.clear_by_key("a");
  EXPECT_EQ(json::dump(user.to_json()), "{}");
}

TEST(SimParam, FromCommandsAndJson) {
  using common::action::sim_params::SetSimParamCommandT;
  // Slot 1 is empty and slot 3 has no settings, so neither yields a record; slot 0 yields two,
  // slot 2 one, and the NaN in slot 4 a null value.
  auto list = into_sim_params(
      {SetSimParamCommandT{7.0f, std::nullopt, 0.5f}, std::nullopt,
       SetSimParamCommandT{std::nullopt, 0.1f, std::nullopt},
       SetSimParamCommandT{std::nullopt, std::nullopt, std::nullopt},
       SetSimParamCommandT{std::numeric_limits<float>::quiet_NaN(), std::nullopt, std::nullopt}});
  EXPECT_EQ(json::to_string(list),
            R"([{"display":null,"key":"value","index":0,"value":7.0,"dtype":"float"},)"
            R"({"display":null,"key":"noise","index":0,"value":0.5,"dtype":"float"},)"
            R"({"display":null,"key":"roc","index":2,"value":0.10000000149011612,"dtype":"float"},)"
            R"({"display":null,"key":"value","index":4,"value":null,"dtype":"float"}])");
  EXPECT_TRUE(into_sim_params({std::nullopt}).empty());
  EXPECT_FALSE(SimParamKey::Roc == "ROC");
  EXPECT_TRUE(SimParamKey::Roc == "roc");

  auto r = json::from_str<SimParam>(R"({"key": "value", "index": null, "value": null, "dtype": "float"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->display);
  EXPECT_FALSE(r->index);
  // Unlike Param, an array is not refused outright, so 4 elements fail on length; index is
  // unsigned, so -1 is refused.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"key": "value", "dtype": "float"})", "missing field `value`"},
      {R"({"key": "value", "value": 1, "dtype": "float", "index": -1})", "invalid value: integer `-1`, expected u64"},
      {R"(["d", "k", 0, 1])", "invalid length 4, expected struct SimParam with 5 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct SimParam"},
  };
  for (const auto& c : cases) {
    auto e = json::from_str<SimParam>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().text(), c.error);
  }
}

}  // namespace

}  // namespace param_test
