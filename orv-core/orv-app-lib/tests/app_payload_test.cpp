/*
 * Checks the JSON and query-string forms of the web app's payloads against literal text, so a
 * changed key, default or error message shows up as a failed comparison. Request bodies go through
 * from_str and query strings through decode_query and from_query, while responses are built in
 * place and compared as the exact string to_string gives. The tests share no state and need
 * neither a server nor a database.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/web/app.hpp"
#include "orv_test/reading.hpp"

namespace app_payload_test {

using namespace orv_app_lib::web;
using namespace orv_app_lib::web::app;
using common::json::from_str;

TEST(LabPayloads, RequestReading) {
  // Each row pairs a body with its expected error, nullopt standing for a body that is read. A
  // struct is accepted as an object or as an array of its fields in order, so [3, []] equals the
  // first row, and a short array is refused by its length.
  orv_test::expect_reads([](const std::string& text) { return from_str<UpdateSimParamsPayload>(text); },
                         {
                             {R"({"device_id": 3, "params": []})", std::nullopt},
                             {R"([3, []])", std::nullopt},
                             {R"({"device_id": 256, "params": []})", "invalid value: integer `256`, expected u8"},
                             {R"(["3", []])", "invalid type: string \"3\", expected u8"},
                             {R"([3])", "invalid length 1, expected struct UpdateSimParamsPayload with 2 elements"},
                             {R"({"params": []})", "missing field `device_id`"},
                         });
  // An unknown key such as "extra" is ignored, not refused.
  auto dev = from_str<AddDeviceRequestPayload>(R"({"type": "ph_probe", "extra": 1})");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->type, "ph_probe");

  EXPECT_EQ(GetSimParamsPayload::from_query(decode_query("device_id=7&x=1"))->device_id, 7);
  EXPECT_EQ(GetSimParamsPayload::from_query(decode_query("device_id=abc")).error(), "invalid digit found in string");
  // Device ids in a query keep the u8 range of the JSON body: 256 is one past the highest, 255.
  EXPECT_FALSE(GetSimParamsPayload::from_query(decode_query("device_id=256")));
  EXPECT_EQ(GetRecipeStatusQuery::from_query(decode_query("user_id=L")).user_id, "L");
  // A missing user_id is no error here: the query is still read and the field stays empty.
  EXPECT_FALSE(GetRecipeStatusQuery::from_query(decode_query("")).user_id);
}

// An unusable "force" must not cost the whole request: 1 and 0 count as booleans, while 2 or "yes"
// leave the field empty and the body is still read.
TEST(LabPayloads, RecipeQueueForceIsLenient) {
  struct Case {
    const char* body;
    std::optional<bool> force;
  };
  std::vector<Case> cases{
      {R"({})", std::nullopt},
      {R"({"code": null})", std::nullopt},
      {R"({"force": 1})", true},
      {R"({"force": 0})", false},
      {R"({"force": true})", true},
      {R"({"force": 2})", std::nullopt},
      {R"({"force": "yes"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = from_str<QueueRecipeRequestPayload>(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->force, c.force) << c.body;
    EXPECT_FALSE(r->code);
  }
  // Default-built responses pin the field defaults: active_recipe starts at 1, not 0.
  EXPECT_EQ(common::json::to_string(QueueRecipeResponsePayload{}), R"({"active_recipe":1})");
  EXPECT_EQ(common::json::to_string(GetRecipeStatusResponsePayload{}), R"({"recipe":{"active":0,"status":0}})");
}

TEST(LabPayloads, ParamWindows) {
  auto req = from_str<GetUserParamsFromDbRequestPayload>(R"({"params": {}, "request_id": "r1"})");
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->params.device);
  struct Case {
    std::optional<UserParamRequest> req;
    std::uint64_t stored, start, end;
  };
  // The end defaults to the stored count, and the start lies the requested count before it, but
  // not below 0: 20 - 10 gives 10, while 25 - 100 gives 0. With no request the window is the last
  // 50000 entries, so 60000 stored start at 10000.
  std::vector<Case> cases{
      {std::nullopt, 25, 0, 25},
      {UserParamRequest{std::nullopt, std::nullopt, 10}, 25, 15, 25},
      {UserParamRequest{std::nullopt, 20, 10}, 25, 10, 20},
      {UserParamRequest{std::nullopt, 100, 10}, 25, 15, 25},  // end limited to the stored count
      {UserParamRequest{std::nullopt, std::nullopt, 100}, 25, 0, 25},
      {std::nullopt, 60000, 10000, 60000},
  };
  for (const auto& c : cases) {
    auto w = param_window(c.req, c.stored);
    EXPECT_EQ(w.start, c.start);
    EXPECT_EQ(w.end, c.end);
  }
  // The part left empty is still written, with no data and a 0 to 0 window, and the numeric user
  // id comes out as a string.
  ParamsResponseRef r{{{1, 2}, 0, 2}, {}, "r1", common::types::user::UserId::user(3)};
  EXPECT_EQ(common::json::to_string(r),
            R"({"device":{"data":[1,2],"start":0,"end":2},"user":{"data":[],"start":0,"end":0},)"
            R"("request_id":"r1","user_id":"3"})");
  AddContainerResponsePayload c;
  c.containers[4] = common::json::Json{{"a", 1}};
  // An empty entry is written as null, so its id stays in the answer.
  c.containers[5000000000] = std::nullopt;  // container ids are 64-bit
  EXPECT_EQ(common::json::to_string(c), R"({"4":{"a":1},"5000000000":null})");
}

}  // namespace app_payload_test
