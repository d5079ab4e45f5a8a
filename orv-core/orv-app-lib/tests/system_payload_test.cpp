/*
 * Pins the JSON and query forms that the system endpoints read and send. Request texts are parsed
 * into payloads with their exact error messages, and a settings request is then applied to an
 * active model, which keeps for each column whether it was set, so that columns not given stay as
 * stored. Replies are mostly compared as whole text, which also fixes the order of their keys.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/system.hpp"
#include "orv_app_lib/web/system.hpp"
#include "orv_entity/value.hpp"
#include "orv_test/reading.hpp"

namespace system_payload_test {

using namespace orv_app_lib::web;
using namespace orv_app_lib::web::system;
using common::json::from_str;
using orv_entity::SlotState;
using Col = orv_entity::app_settings::Column;

TEST(SystemPayloads, RequestReading) {
  // Each pair holds a request text and the error it must give; no error means the text is
  // accepted. An unknown key such as x is ignored, and a wrong type inside app_settings is
  // reported without naming the field.
  orv_test::expect_reads(
      [](const std::string& text) { return from_str<SetAppSettingsRequestPayload>(text); },
      {
          {R"({"app_settings": {}})", std::nullopt},
          {R"({"app_settings": {"log_file_purge_days": 0, "x": 1}})", std::nullopt},
          {R"({})", "missing field `app_settings`"},
          {R"({"app_settings": {"cycle_registration_code": 1}})", "invalid type: integer `1`, expected a boolean"},
          {R"("x")", "invalid type: string \"x\", expected struct SetAppSettingsRequestPayload"},
      });
  orv_test::expect_reads([](const std::string& text) { return from_str<ConnectToWifiNetworkRequestPayload>(text); },
                         {{R"({"essid": "lab"})", "missing field `passkey`"}});
  // The escape is decoded before the value is used, so %2F arrives as a slash, and the extra key x
  // does no harm.
  EXPECT_EQ(GetLibraryPathQuery::from_query(decode_query("path=a%2Fb.py&x=1"))->path, "a/b.py");
  // A repeated key is refused; neither of the two values is picked.
  EXPECT_FALSE(GetLibraryPathQuery::from_query(decode_query("path=a&path=b")));
  EXPECT_FALSE(GetLibraryPathQuery::from_query(decode_query("x=1")));
}

TEST(SystemPayloads, SettingsUpdateMarksOnlyGivenColumns) {
  orv_entity::app_settings::Model stored;
  stored.id = 1;
  stored.registration_code = "old";
  stored.log_file_purge_days = 30;
  stored.time_sync_address = "10.0.0.1:8090";
  // Covers the special inputs together: an empty text, a zero, and a null, each of which is
  // treated differently below.
  auto req = from_str<SetAppSettingsRequestPayload>(
      R"({"app_settings": {"registration_code": "", "log_file_purge_days": 0, "time_sync_address": null,
          "cycle_registration_code": true}})");
  ASSERT_TRUE(req);
  auto am = orv_entity::app_settings::ActiveModel::from_model(stored);
  req->update_app_settings_model(am);
  EXPECT_EQ(am.get(Col::RegistrationCode).state, SlotState::Set);
  EXPECT_EQ(am.get(Col::Id).state, SlotState::Unchanged);
  // A null counts as not given, so the stored address stays and this request does not clear it.
  EXPECT_EQ(am.get(Col::TimeSyncAddress).state, SlotState::Unchanged);
  auto m = am.to_model();
  EXPECT_FALSE(m.registration_code);  // empty text stores NULL
  // Zero is a value of its own and replaces the stored 30; it is not taken for a missing field.
  EXPECT_EQ(m.log_file_purge_days, 0);
  EXPECT_EQ(m.cycle_registration_code, true);
  EXPECT_EQ(m.time_sync_address, "10.0.0.1:8090");

  auto none = from_str<SetAppSettingsRequestPayload>(R"({"app_settings": {}})");
  auto am2 = orv_entity::app_settings::ActiveModel::from_model(stored);
  none->update_app_settings_model(am2);
  // An empty settings object is a valid request that marks no column for writing.
  EXPECT_FALSE(am2.any_set());
}

TEST(SystemPayloads, Replies) {
  // The done part is chunk divided by chunks, here 1 / 4 = 0.25, so the last chunk gives exactly
  // 1.
  EXPECT_EQ(common::json::to_string(ChunkUploadResponsePayload::make(1, 4, 100)),
            R"({"chunk":1,"chunks":4,"file_size":100,"pct_done":0.25})");
  EXPECT_EQ(ChunkUploadResponsePayload::make(4, 4, 100).pct_done, 1.0f);
  // With no chunks the division is 0 / 0, which is not a number; JSON has no form for that, so
  // null is written.
  EXPECT_EQ(common::json::to_string(ChunkUploadResponsePayload::make(0, 0, 0)),
            R"({"chunk":0,"chunks":0,"file_size":0,"pct_done":null})");
  // A package is written as an array of name and version, not as an object.
  EXPECT_EQ(common::json::to_string(GetPythonPackagesResponsePayload{{{"numpy", "1.26"}}}),
            R"({"python_packages":[["numpy","1.26"]]})");
  GetSystemSettingsResponsePayload o;
  o.status = {{"application_update", nullptr}};
  o.network_interfaces["eth0"] = {{"mac", "aa"}, {"ip", nullptr}, {"essid", nullptr}};
  auto v = common::json::to_value(o);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "system_settings", "datetime", "app_settings", "network_interfaces"}));
  EXPECT_TRUE(v["network_interfaces"].is_object());
  // The reply can be written directly or through a JSON value, and both ways must give the same
  // text, key order included.
  EXPECT_EQ(common::json::dump(v), common::json::to_string(o));

  GetSystemLogEventsResponsePayload logs;
  auto lv = common::json::to_value(logs);
  EXPECT_TRUE(lv["events"].is_null());
  EXPECT_TRUE(lv.contains("total_pages"));
  // The event list and ten further keys beside it, present even in a reply that was never filled.
  EXPECT_EQ(lv.size(), 11u);
  EXPECT_EQ(common::json::to_string(GetAvailableWifiNetworksResponsePayload{}), R"({"networks":null})");
}

}  // namespace system_payload_test
