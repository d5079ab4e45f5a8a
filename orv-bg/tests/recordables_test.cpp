/*
 * Checks how device reports and user params are merged into in-memory lists, keyed for devices by
 * device id, series name and integer time, and for users by name and time. Each test fills a fresh
 * list through the store functions, then reads it back under a guard. The device store also
 * returns a count, which the tests use to tell a rejected entry from a merely invalid sample.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/json/json.hpp"
#include "orv_bg/device_hal/recordables.hpp"

namespace recordables_test {

namespace {

using common::json::Json;
using orv_events::events::messages::DeviceRecordableUpdatedMessage;

// The message and its single entry carry the same device id; tests append further entries to make
// the two differ.
DeviceRecordableUpdatedMessage report(std::uint8_t device, const char* json) {
  DeviceRecordableUpdatedMessage m;
  m.device_id = device;
  m.data.emplace_back(device, Json::parse(json));
  return m;
}

TEST(StoreDeviceValues, SamplesReplaceAndInvalidOnesOnlyNameASeries) {
  orv_param::StoredDeviceParamsList list;
  using orv_bg::device_hal::recordables::store_device_values;
  EXPECT_EQ(store_device_values(list, report(3, R"({"flow":[100,2.5]})")), 0u);
  // The time 100 comes again, so 3.0 replaces 2.5. A fractional time, a missing value, a non-array
  // and a time of 2^64-1, above the signed 64-bit range, store no sample, yet the count stays 0. A
  // negative time and a surplus third element are accepted.
  EXPECT_EQ(store_device_values(list, report(3, R"({"flow":[100,3.0],"b":[1.5,1],"c":[7],"d":"x",)"
                                                R"("e":[18446744073709551615,1],"f":[-5,1,"extra"]})")),
            0u);
  auto m = report(3, R"({"flow":[200,4]})");
  m.data.emplace_back(9, Json("not an object"));
  // The count is 1 for the entry that is no object; the valid entry before it is still stored, at
  // time 200.
  EXPECT_EQ(store_device_values(list, m), 1u);

  auto g = list.read();
  const auto& dev = g->at(3);
  EXPECT_EQ(dev.at("flow").size(), 2u);
  EXPECT_EQ(dev.at("flow").at(100), Json(3.0));
  EXPECT_EQ(dev.at("flow").at(200), Json(4));
  for (const char* empty : {"b", "c", "d", "e"}) EXPECT_TRUE(dev.at(empty).empty()) << empty;
  EXPECT_EQ(dev.at("f").at(-5), Json(1));
  EXPECT_EQ(g->count(9), 0u);
}

// A user's values of one pass come as one message: each entry goes to its
// own device, not to the message's first one.
TEST(StoreDeviceValues, EntriesOfOnePassGoToTheirOwnDevices) {
  orv_param::StoredDeviceParamsList list;
  auto m = report(7, R"({"od":[10,0.5]})");
  m.data.emplace_back(2, Json::parse(R"({"od":[10,0.7],"t":[10,37]})"));
  m.data.emplace_back(200, Json::parse(R"({"od":[11,0.9]})"));
  EXPECT_EQ(orv_bg::device_hal::recordables::store_device_values(list, m), 0u);
  auto g = list.read();
  ASSERT_EQ(g->size(), 3u);
  EXPECT_EQ(g->at(7).at("od").at(10), Json(0.5));
  // Only device 2 sent "t", so finding it here would mean entries were filed under the message's
  // own id, 7.
  EXPECT_EQ(g->at(7).count("t"), 0u);
  EXPECT_EQ(g->at(2).at("od").at(10), Json(0.7));
  EXPECT_EQ(g->at(2).at("t").at(10), Json(37));
  EXPECT_EQ(g->at(200).at("od").at(11), Json(0.9));
}

// Flat samples, as a device's stream gives them, store what their JSON form
// stores, and that form is the stream's text.
TEST(StoreDeviceValues, FlatSamplesStoreAsTheirJsonForm) {
  using orv_events::events::messages::RecordedEntry;
  using orv_events::events::messages::RecordedSample;
  const RecordedEntry flat(std::vector<RecordedSample>{RecordedSample::of_unsigned("d0", 5, 2),
                                                       RecordedSample::of_float("md0", 5, 0.25),
                                                       RecordedSample::of_float("mm0", 6, std::nan(""))});
  // JSON has no NaN, so that sample is written as null but keeps its time.
  EXPECT_EQ(common::json::dump(flat.to_json()), R"({"d0":[5,2],"md0":[5,0.25],"mm0":[6,null]})");
  DeviceRecordableUpdatedMessage as_samples, as_json;
  as_samples.data.emplace_back(4, flat);
  as_json.data.emplace_back(4, flat.to_json());
  orv_param::StoredDeviceParamsList a, b;
  using orv_bg::device_hal::recordables::store_device_values;
  EXPECT_EQ(store_device_values(a, as_samples), 0u);
  EXPECT_EQ(store_device_values(b, as_json), 0u);
  EXPECT_EQ(*a.read(), *b.read());
  // Equality alone would also hold if both forms dropped the NaN sample.
  EXPECT_EQ(a.read()->at(4).at("mm0").at(6), Json(nullptr));
}

TEST(StoreUserValues, UntimedParamsShareTheCurrentTime) {
  orv_param::StoredParamsList list;
  std::vector<orv_param::Param> ps(3);
  ps[0].n = "a", ps[0].v = 1;
  ps[1].n = "b", ps[1].v = 2;
  ps[2].n = "a", ps[2].v = 3, ps[2].t = 5;
  // The first two params have no time and take 1000; the third keeps its 5, so "a" ends with two
  // samples.
  orv_bg::device_hal::recordables::store_user_values(list, ps, 1000);
  auto g = list.read();
  EXPECT_EQ(g->at("a").at(1000), Json(1));
  EXPECT_EQ(g->at("a").at(5), Json(3));
  EXPECT_EQ(g->at("b").at(1000), Json(2));
}

}  // namespace

}  // namespace recordables_test
