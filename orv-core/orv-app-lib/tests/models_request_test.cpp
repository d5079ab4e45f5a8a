/*
 * These tests cover how requests for stored models are read and answered, with all input built in
 * memory and no database. Path parameters become a user id, a model kind and an optional model id;
 * JSON bodies become payload structs, whose update methods copy fields onto an entity's
 * ActiveModel. Most checks are tables of input and expected result, where an empty optional stands
 * for no error or no value. The error texts and reply bodies are compared exactly, so rewording
 * one or reordering its fields breaks a test.
 */
#include <gtest/gtest.h>

#include <set>

#include "orv_app_lib/web/models.hpp"
#include "orv_test/reading.hpp"

namespace models_request_test {

using namespace orv_app_lib::web;
using namespace orv_app_lib::web::users::models;
using common::json::from_str;
using orv_app_lib::error::ResponseError;

namespace {
// Sets the path parameters alone; the other request fields keep their defaults.
Request with_params(std::vector<std::pair<std::string, std::string>> params) {
  Request r;
  r.params = std::move(params);
  return r;
}
}  // namespace

TEST(StoredModelRequests, PathReaders) {
  // The name in the path and the displayed name differ: "logs" is read as LogEvents, while
  // "log_events" is refused.
  EXPECT_EQ(*user_model_from_str("logs"), UserModel::LogEvents);
  EXPECT_EQ(display(UserModel::LogEvents), "LogEvents");
  EXPECT_EQ(user_model_from_str("Setups").error(), ResponseError::InvalidModel);
  EXPECT_EQ(user_model_from_str("log_events").error(), ResponseError::InvalidModel);
  // Method names are matched by case, so the capital letter alone makes this one fail.
  EXPECT_FALSE(model_method_from_str("Delete"));
  EXPECT_EQ(model_method_from_str("download"), ModelMethod::Download);

  // When code is set the call must fail with it and model_id is not looked at; otherwise model_id
  // is the expected id, empty for none.
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<ResponseError> code;
    std::optional<std::int32_t> model_id;
  };
  // The order of checks shows in the third case: user id "x" and model "notes" are both bad, and
  // the model's error wins. The word "log" passes as a model id for recipe_logs only, and then
  // gives no id. 2147483648 is one more than a 32-bit signed integer holds and counts as missing
  // content, while -1 is accepted, as the sign is not checked.
  std::vector<Case> cases{
      {{{"user_id", "L"}, {"models", "setups"}, {"model_id", "abc"}}, ResponseError::MissingRequestContent, {}},
      {{{"user_id", "x"}, {"models", "setups"}, {"model_id", "3"}}, ResponseError::InvalidRequestContent, {}},
      {{{"user_id", "x"}, {"models", "notes"}, {"model_id", "3"}}, ResponseError::InvalidModel, {}},
      {{{"user_id", "3"}}, ResponseError::InvalidRequestContent, {}},
      {{{"models", "setups"}}, ResponseError::MissingRequestContent, {}},
      {{{"user_id", "3"}, {"models", "recipe_logs"}, {"model_id", "log"}}, std::nullopt, std::nullopt},
      {{{"user_id", "3"}, {"models", "setups"}, {"model_id", "log"}}, ResponseError::MissingRequestContent, {}},
      {{{"user_id", "3"}, {"models", "setups"}, {"model_id", "2147483648"}}, ResponseError::MissingRequestContent, {}},
      {{{"user_id", "3"}, {"models", "setups"}, {"model_id", "-1"}}, std::nullopt, -1},
      {{{"user_id", "3"}, {"models", "setups"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = get_user_id_and_model_and_model_id(with_params(c.params));
    if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
    } else {
      ASSERT_TRUE(r);
      // Element 2 of the tuple is the model id; the user id and the model kind are not compared
      // here.
      EXPECT_EQ(std::get<2>(*r), c.model_id);
    }
  }
}

TEST(StoredModelRequests, BadRequestReply) {
  struct Case {
    std::optional<ResponseError> code;
    const char* body;
  };
  // DatabaseError gives the same body as no code at all, 65535 and "unknown", so the client is not
  // told that the database failed.
  std::vector<Case> cases{
      {ResponseError::InvalidModel,
       R"({"message":"invalid model","error":{"code":7,"message":"invalid model"},"status":"error"})"},
      {ResponseError::DatabaseError,
       R"({"message":"unknown","error":{"code":65535,"message":"unknown"},"status":"error"})"},
      {std::nullopt, R"({"message":"unknown","error":{"code":65535,"message":"unknown"},"status":"error"})"},
  };
  for (const auto& c : cases) {
    Request req;
    // The bad request is a successful result that carries status 400, not an error passed on to
    // the caller.
    auto r = handle_bad_request(req, c.code);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(StoredModelRequests, CastToI64) {
  using common::json::Json;
  struct Case {
    Json v;
    std::optional<std::int64_t> want;
  };
  // Integers and strings of decimal digits convert, with a minus sign allowed. A float is refused
  // even when whole, as 42.0 is, and 18446744073709551615 is refused because it exceeds the
  // largest signed 64-bit value, 9223372036854775807.
  std::vector<Case> cases{
      {Json(42), 42},
      {Json("42"), 42},
      {Json(42.0), std::nullopt},
      {Json("4x2"), std::nullopt},
      {Json(true), std::nullopt},
      {Json(18446744073709551615ull), std::nullopt},
      {Json(-7), -7},
      {Json("-7"), -7},
      {Json(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cast_to_i64(c.v), c.want) << c.v.dump();
}

TEST(StoredModelRequests, SaveAndBatchBodies) {
  // Each pair is a body and the error expected for it, or nullopt if it must be read. The flags
  // differ in strictness: force takes a boolean, 0 or 1, public takes a boolean only, and current
  // accepts even 2. A JSON array is read as the fields by position, so [true] fails for its length
  // and not for its type.
  orv_test::expect_reads(
      [](const std::string& text) { return from_str<SaveUsersModelRequestPayload>(text); },
      {
          {R"({"name": "a"})", "missing field `force`"},
          {R"({"force": 1, "current": 2})", std::nullopt},
          {R"({"force": 2})", "invalid value: integer `2`, expected zero or one"},
          {R"({"force": true, "public": 1})", "invalid type: integer `1`, expected a boolean"},
          {R"({"force": true, "force": true})", "duplicate field `force`"},
          {R"({"force": true, "mode": "lab"})", std::nullopt},
          {R"({"force": true, "mode": "bogus"})", "InvalidMode"},
          {R"({"force": true, "mode": "Lab"})", "InvalidMode"},
          {R"({"force": true, "mode": 1})", "invalid type: integer `1`, expected mode as a string"},
          {R"([true])", "invalid length 1, expected struct SaveUsersModelRequestPayload with 12 elements"},
          {R"(3)", "invalid type: integer `3`, expected struct SaveUsersModelRequestPayload"},
      });
  auto cur = from_str<SaveUsersModelRequestPayload>(R"({"force": 1, "current": null})");
  EXPECT_TRUE(cur->force);
  EXPECT_FALSE(cur->current);
  orv_test::expect_reads(
      [](const std::string& text) { return from_str<BatchModifyUsersModelsRequestPayload>(text); },
      {{R"([null, [1]])", "invalid length 2, expected struct BatchModifyUsersModelsRequestPayload with 4 elements"}});
  // Here all takes the number 1 for true, as force does in the save payload.
  auto b = from_str<BatchModifyUsersModelsRequestPayload>(R"({"method": "delete", "ids": [1, 2], "all": 1})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->all, true);

  // Fields left unset are written as null and not omitted, so a client finds the same keys in each
  // reply.
  BatchModifyUsersModelsResponsePayload resp;
  resp.link = "/d";
  resp.ids = std::vector<std::int32_t>{1};
  resp.paths = std::vector<std::string>{"p"};
  EXPECT_EQ(common::json::to_string(resp),
            R"({"deleted":null,"deleted_count":null,"refresh_url":null,"link":"/d","ids":[1],"paths":["p"]})");
}

// An update changes only some columns, and what a missing field means depends on the column:
// without public the flag is cleared, while a null description keeps the stored text. The layout
// in the recipe request is ignored, and the id stays 5.
TEST(StoredModelRequests, CopyOperations) {
  orv_entity::recipe::Model stored;
  stored.id = 5;
  stored.public_ = true;
  stored.description = "keep";
  stored.layout = common::json::Json{{"x", 1}};
  auto req = from_str<SaveUsersModelRequestPayload>(
      R"({"force": true, "name": "n", "layout": {"y": 2}, "code": "c", "description": null})");
  ASSERT_TRUE(req);
  auto am = orv_entity::recipe::ActiveModel::from_model(stored);
  req->update_recipe_model(am);
  auto m = am.to_model();
  EXPECT_EQ(m.name, "n");
  EXPECT_EQ(m.code, "c");
  EXPECT_EQ(m.public_, false);  // absent public clears it
  EXPECT_EQ(m.description, "keep");
  EXPECT_EQ(m.layout, stored.layout);
  EXPECT_EQ(m.id, 5);

  orv_entity::layout::Model lay;
  auto lam = orv_entity::layout::ActiveModel::from_model(lay);
  auto req2 = from_str<SaveUsersModelRequestPayload>(R"({"force": 0, "setup": {}, "code": "c", "description": ""})");
  req2->update_layout_model(lam);
  // The request has a setup but no layout, so the Layout slot must not be marked as changed.
  EXPECT_EQ(lam.get(orv_entity::layout::Column::Layout).state, orv_entity::SlotState::Unchanged);
  EXPECT_EQ(lam.to_model().description, "");
}

TEST(StoredModelRequests, PreparedDownloads) {
  auto a = DownloadUsersModelsRequestQuery::make(std::vector<std::int32_t>{1}, std::nullopt);
  // Made from the same ids as the first, to show that the uuid is new for each call and not
  // derived from the ids.
  auto b = DownloadUsersModelsRequestQuery::make(std::vector<std::int32_t>{1}, std::nullopt);
  ASSERT_TRUE(a.uuid);
  EXPECT_NE(a.uuid, b.uuid);
  EXPECT_EQ(a.uuid->size(), 36u);
  // In the 36-character text form, index 14 holds the version digit, after 8 digits, a dash, 4
  // digits and a dash; 4 marks a random uuid.
  EXPECT_EQ((*a.uuid)[14], '4');
  // The ids given to make() stay out of the query, which carries the uuid alone.
  EXPECT_EQ(a.to_query(), "uuid=" + *a.uuid);
  // An ids parameter added to the query does not make reading fail, but its value is dropped, so a
  // link cannot choose ids this way.
  auto back = DownloadUsersModelsRequestQuery::from_query(decode_query(a.to_query() + "&ids=1"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->uuid, a.uuid);
  EXPECT_FALSE(back->ids);
  EXPECT_FALSE(DownloadUsersModelsRequestQuery::from_query(decode_query("uuid=xyz")));
}

}  // namespace models_request_test
