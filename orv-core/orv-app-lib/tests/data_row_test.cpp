/*
 * Checks the rows that describe settings and permissions to a client, and the requests that change
 * them. Models are turned into rows and compared as exact JSON text, so member order and nulls
 * count. Request texts are then read back, with the exact error message expected for each bad one.
 * The last test carries a parsed request on into an account model and counts the log events that
 * result.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/db/info.hpp"
#include "orv_app_lib/web/data_row.hpp"
#include "orv_test/reading.hpp"

namespace data_row_test {

using namespace orv_app_lib::web;
using namespace orv_app_lib::web::data_row;
using common::json::from_str;

// The position of a row is part of the contract: the checks below address rows by index, so a new
// setting or a changed order shows up here first.
TEST(DataRows, AppSettingsRowsInFixedOrder) {
  orv_entity::app_settings::Model row;
  row.registration_code = "abc";
  row.password_expiration_days = 90;
  auto d = AppSettingsData::from(row);
  auto v = common::json::to_value(d);
  ASSERT_EQ(v.size(), 7u);
  std::vector<std::string> cols;
  for (auto& r : v) cols.push_back(r["column"]);
  EXPECT_EQ(cols, (std::vector<std::string>{"registration_code", "cycle_registration_code", "password_expiration_days",
                                            "allowed_failed_login_attempts", "failed_login_lockout_min",
                                            "log_file_purge_days", "time_sync_address"}));
  // The registration code has neither defaults nor bounds, and these are written as null so that
  // each row keeps the same members.
  EXPECT_EQ(
      common::json::dump(v[0]),
      R"j({"admin_default":null,"standard_user_default":null,"display":"registration access code",)j"
      R"j("hint":"Set the access code a new user must enter to create an account.","column":"registration_code",)j"
      R"j("type":"str","min":null,"max":null,"value":"abc"})j");
  // The value is null because the model's purge setting was never filled in; the default of 5 is
  // reported beside it and does not take its place.
  EXPECT_EQ(common::json::dump(v[5]),
            R"j({"admin_default":5,"standard_user_default":5,"display":"purge system log events older than (days)",)j"
            R"j("hint":"Set the duration (in days) to keep system log events.","column":"log_file_purge_days",)j"
            R"j("type":"int","min":0,"max":90,"value":null})j");
  // The 90 set on the model above, found in the third row.
  EXPECT_EQ(v[2]["value"], 90);
  EXPECT_EQ(v[1]["type"], "bool");
  // The debug form shows the bounds wrapped twice, as Some(Some(0)), where the JSON of the purge
  // row has a plain 0.
  EXPECT_EQ(
      d.rows[2]->debug(),
      R"j(DataRow { admin_default: Some(365), standard_user_default: Some(365), display: "password expiration (days)", )j"
      R"j(hint: "Set the number of days between required user password resets.", column: "password_expiration_days", )j"
      R"j(type: "int", min: Some(Some(0)), max: Some(Some(365)), value: Some(90) })j");
}

TEST(DataRows, PermissionAndSettingsRows) {
  orv_entity::user_permissions::Model p;
  p.can_update_application = true;
  auto v = common::json::to_value(UserPermissionsData::from(p));
  ASSERT_EQ(v["permissions"].size(), 6u);
  EXPECT_EQ(
      common::json::dump(v["permissions"][0]),
      R"j({"admin_default":true,"standard_user_default":false,"display":"User can update the Hub's application software.",)j"
      R"j("hint":"","column":"can_update_application","type":"bool","min":null,"max":null,"value":true})j");
  // The last of the six rows; the model leaves its flag unset, and the row reports false where an
  // unset app setting reports null.
  EXPECT_EQ(v["permissions"][5]["column"], "can_modify_libraries");
  EXPECT_EQ(v["permissions"][5]["value"], false);  // null flag
  EXPECT_EQ(common::json::to_string(UserSettingsData{}), R"j({"settings":[]})j");
}

TEST(DataRows, ChangeRequests) {
  using users::user_info::SetUserInfoRequestPayload;
  using users::user_permissions::SetUserPermissionsRequestPayload;
  using users::user_settings::SetUserSettingsRequestPayload;
  // Each pair is a text and the error it must give, with nullopt for a text that must be read. The
  // role shows the two kinds of failure: the string "2" has the wrong type, while 256 and -1 are
  // integers outside 0 to 255. An array may stand for the object only with all 7 elements.
  orv_test::expect_reads(
      [](const std::string& text) { return from_str<SetUserInfoRequestPayload>(text); },
      {
          {R"j({"info": {}})j", std::nullopt},
          {R"j({"info": {"password_last_updated": "2024-01-02T03:04:05+02:00", "role": 255}})j", std::nullopt},
          {R"j({"info": null})j", "invalid type: null, expected struct UserInfo"},
          {R"j({})j", "missing field `info`"},
          {R"j({"info": {"locked": 1}})j", "invalid type: integer `1`, expected a boolean"},
          {R"j({"info": {"role": "2"}})j", "invalid type: string \"2\", expected u8"},
          {R"j({"info": {"role": 256}})j", "invalid value: integer `256`, expected u8"},
          {R"j({"info": {"role": -1}})j", "invalid value: integer `-1`, expected u8"},
          {R"j({"info": [null, null]})j", "invalid length 2, expected struct UserInfo with 7 elements"},
          {R"j({"info": {"password_last_updated": "yesterday"}})j", "input contains invalid characters"},
      });
  // The offset is applied and the time kept in UTC: 03:04:05 at +02:00 becomes 01:04:05Z.
  auto t = from_str<SetUserInfoRequestPayload>(R"j({"info": {"password_last_updated": "2024-01-02T03:04:05+02:00"}})j");
  EXPECT_EQ(orv_entity::timestamp_json_text(*t->info.password_last_updated), "2024-01-02T01:04:05Z");

  // The unknown member x is skipped, and a flag the request does not name stays unset.
  auto p = from_str<SetUserPermissionsRequestPayload>(R"j({"permissions": {"can_modify_recipes": false, "x": 1}})j");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->permissions.can_modify_recipes, false);
  EXPECT_FALSE(p->permissions.can_update_application);
  orv_test::expect_reads([](const std::string& text) { return from_str<SetUserPermissionsRequestPayload>(text); },
                         {{R"j({})j", "missing field `permissions`"}});

  // The settings have no fields of their own, so an object with any members is read and ignored,
  // and an array must be empty.
  orv_test::expect_reads([](const std::string& text) { return from_str<SetUserSettingsRequestPayload>(text); },
                         {
                             {R"j({"settings": {"a": [1], "b": null}})j", std::nullopt},
                             {R"j({"settings": []})j", std::nullopt},
                             {R"j({"settings": [1]})j", "invalid length 1, expected struct Settings with 0 elements"},
                         });
}

TEST(DataRows, InfoRequestChangesAccount) {
  orv_entity::user::Model row;
  row.id = 9;
  row.username = "bob";
  row.locked = false;
  row.role = 1;
  // The update works on this change-tracking copy of the row, and the result is read back from it
  // with to_model.
  auto am = orv_entity::user::ActiveModel::from_model(row);
  auto r = from_str<users::user_info::SetUserInfoRequestPayload>(
      R"j({"info": {"locked": true, "password_update_requested": true, "password_update_granted": true, "role": 2,
                   "failed_login_count": 0}})j");
  ASSERT_TRUE(r);
  // The request sets five members but yields four events, so there is not one event for each
  // member set.
  auto events = orv_app_lib::db::user::info::update_user_model(r->info, am);
  EXPECT_EQ(events.size(), 4u);
  auto m = am.to_model();
  EXPECT_EQ(m.locked, true);
  EXPECT_EQ(m.role, 2);
  EXPECT_EQ(m.failed_login_count, 0);
}

}  // namespace data_row_test
