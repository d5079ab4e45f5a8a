/*
 * Checks which samples each recording policy keeps, how policies, state and device streams look as
 * JSON, and what happens when a stream is sent as a global event. The helpers build a switched-on
 * Recordable, generate evenly spaced input and collect the times that update returns. Since update
 * changes the stored time, value and counter, the order of calls within a test matters, and most
 * policy cases start with a new object. The stream tests fill samples directly and do not go
 * through a policy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <limits>
#include <vector>

#include "orv_types/recordable/json.hpp"
#include "orv_types/recordable/publish.hpp"
#include "orv_types/recordable/response.hpp"
#include "orv_types/recordable/types.hpp"
#include "orv_test/log.hpp"

namespace recordable_test {

namespace {
namespace json = common::json;
using namespace orv_types::recordable;

// Feeds values at the given times; returns the times that were recorded.
std::vector<std::int64_t> feed(Recordable<float>& r, const std::vector<std::pair<std::int64_t, float>>& in) {
  std::vector<std::int64_t> out;
  // An empty result from update means the sample was not kept; the time pushed is the one stored
  // in the sample.
  for (auto [t, v] : in)
    if (auto s = r.update(t, v)) out.push_back(s->time);
  return out;
}

Recordable<float> on(RecordableType k) {
  Recordable<float> r;
  // Recording is off by default, so without this line no policy would keep anything.
  r.record = true;
  r.kind = k;
  return r;
}

// The stored time starts at 0, so a base this large puts the first sample further away than the
// intervals tested with it.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// The value is the sample's index; a step of 0 gives all samples the same time.
std::vector<std::pair<std::int64_t, float>> every(std::int64_t step, int n, std::int64_t from = kT0) {
  std::vector<std::pair<std::int64_t, float>> v;
  for (int i = 0; i < n; ++i) v.emplace_back(from + i * step, static_cast<float>(i));
  return v;
}

TEST(Recordable, SwitchedOffTouchesNothing) {
  Recordable<float> r;
  r.kind = RecordableType::every_n(2);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.update(i, 1.0f));
  // Comparing with an untouched object shows that the counter, time and last value did not move
  // either.
  EXPECT_EQ(r, Recordable<float>{.kind = RecordableType::every_n(2)});
}

TEST(Recordable, Policies) {
  auto n3 = on(RecordableType::every_n(3));
  // The counter must reach 3 first, so the sample at time 1 is not kept and the first hit is at 3.
  EXPECT_EQ(feed(n3, every(1, 9, 1)), (std::vector<std::int64_t>{3, 6, 9}));
  // Zero does not mean "none" here: 0 and 1 both keep each sample.
  for (auto n : {0u, 1u}) {
    auto all = on(RecordableType::every_n(n));
    EXPECT_EQ(feed(all, every(1, 4, 1)).size(), 4u);
  }
  auto each = on(RecordableType::everytime());
  EXPECT_EQ(feed(each, every(0, 3)).size(), 3u);

  // Interval counts from the last recorded sample: a 100 ms stream is recorded
  // every 1000 ms (strictly more than t apart).
  auto iv = on(RecordableType::interval(1000));
  auto rec = feed(iv, every(100, 25));
  // The sample at +1000 is exactly 1000 ms away and is passed over, so +1100 is next, and from
  // there +2200.
  EXPECT_EQ(rec, (std::vector<std::int64_t>{kT0, kT0 + 1100, kT0 + 2200}));
  auto slow = on(RecordableType::interval(1000));
  EXPECT_EQ(feed(slow, every(1500, 3)).size(), 3u);
  auto exact = on(RecordableType::interval(1000));
  // The refused sample at +1000 does not restart the interval: +1001 is still measured from the
  // first one.
  EXPECT_EQ(feed(exact, {{kT0, 1}, {kT0 + 1000, 2}, {kT0 + 1001, 3}}), (std::vector<std::int64_t>{kT0, kT0 + 1001}));
  // Equal times differ by 0, which is more than -1, so a negative interval keeps them all.
  auto neg = on(RecordableType::interval(-1));
  EXPECT_EQ(feed(neg, every(0, 3)).size(), 3u);

  auto ch = on(RecordableType::on_change());
  std::vector<float> got;
  // The time stays 0 because only the value counts. It is compared with the last kept value, so
  // going back to 1 is a change.
  for (float v : {1.f, 1.f, 2.f, 2.f, 1.f})
    if (auto s = ch.update(0, v)) got.push_back(s->value);
  EXPECT_EQ(got, (std::vector<float>{1, 2, 1}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN is not equal even to itself, so a repeated NaN is kept again.
  EXPECT_TRUE(ch.update(0, nan));
  EXPECT_TRUE(ch.update(0, nan));
}

TEST(Recordable, IntervalSurvivesExtremeTimes) {
  auto r = on(RecordableType::interval(10));
  r.last_time = std::numeric_limits<std::int64_t>::min();
  // The distance here does not fit in 64 signed bits; a wrapped difference would be -1 and wrongly
  // refuse the sample.
  EXPECT_TRUE(r.update(std::numeric_limits<std::int64_t>::max(), 1));
  // The stored time is now the maximum, so this one lies far in the past and is not kept.
  EXPECT_FALSE(r.update(std::numeric_limits<std::int64_t>::min() + 5, 1));
}

TEST(Recordable, PolicyJson) {
  struct Case {
    const char* text;
    // Policies without a number may come as plain text or as an object holding null or an empty
    // object. They are written as plain text.
    RecordableType want;
  } ok[] = {
      {R"("Everytime")", RecordableType::everytime()},        {R"("OnChange")", RecordableType::on_change()},
      {R"({"OnChange": null})", RecordableType::on_change()}, {R"({"Everytime": {}})", RecordableType::everytime()},
      {R"({"EveryN": 3})", RecordableType::every_n(3)},       {R"({"Interval": -5})", RecordableType::interval(-5)},
  };
  for (const auto& c : ok) {
    auto r = json::from_str<RecordableType>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_EQ(json::to_string(RecordableType::every_n(3)), R"({"EveryN":3})");
  EXPECT_EQ(json::to_string(RecordableType::on_change()), R"("OnChange")");
  EXPECT_EQ(RecordableType::interval(7).debug(), "Interval(7)");
  // A policy that takes a number is refused when the number is missing.
  EXPECT_FALSE(json::from_str<RecordableType>(R"("EveryN")"));
  auto bad = json::from_str<RecordableType>(R"("Sometimes")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "unknown variant `Sometimes`, expected one of `Everytime`, `EveryN`, `Interval`, `OnChange`");
}

TEST(Recordable, StateJson) {
  Recordable<float> r = on(RecordableType::every_n(2));
  r.last_value = 1.5f;
  EXPECT_EQ(json::to_string(r), R"({"r":true,"k":{"EveryN":2},"t":0,"v":1.5,"c":0})");
  // An unknown key and a missing last value are accepted, but the counter is required, as the next
  // case shows.
  auto back = json::from_str<Recordable<std::uint8_t>>(R"({"r":false,"k":"OnChange","t":5,"c":1,"x":0})");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->last_value);
  auto missing = json::from_str<Recordable<std::uint8_t>>(R"({"r":false,"k":"OnChange","t":5,"v":1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `c`");
}

TEST(RecordableStream, JsonKeysAndData) {
  using namespace types;
  optical_density::Stream od;
  od.entries.resize(2);
  // The entry's index becomes the end of the key, giving m0, and a sample is written as time and
  // value. The second entry has no sample and writes no key.
  od.entries[0].m = Sample<float>{7, 0.5f};
  RecordableStream s(od);
  EXPECT_TRUE(s.has_data());
  EXPECT_EQ(json::dump(*s.to_json()), R"({"m0":[7,0.5]})");

  pump::peristaltic::Stream p;
  // Eleven entries are needed to show that keys are sorted as text, which puts mm10 before mm2.
  p.entries.resize(11);
  p.entries[0].d = Sample<std::uint8_t>{1, 2};
  p.entries[0].md = Sample<double>{1, 0.1};
  p.entries[10].mm = Sample<float>{1, std::numeric_limits<float>::quiet_NaN()};
  // A float is widened before printing, so 0.1f shows its extra digits while the double 0.1 does
  // not. NaN has no JSON form and becomes null.
  p.entries[2].mm = Sample<float>{1, 0.1f};
  EXPECT_EQ(json::dump(*RecordableStream(p).to_json()),
            R"({"d0":[1,2],"md0":[1,0.1],"mm10":[1,null],"mm2":[1,0.10000000149011612]})");

  balance::Stream empty_entries;
  // Entries alone are not data; at least one must hold a sample.
  empty_entries.entries.resize(3);
  EXPECT_FALSE(RecordableStream(empty_entries).has_data());
  RecordableStream none;
  EXPECT_FALSE(none.has_data());
  EXPECT_TRUE(none.to_json()->is_null());
}

TEST(RecordableStream, PublishLogsAFailedSend) {
  // The capture has to exist before the first send, or its log lines would be missed.
  orv_test::LogCapture log("orv_types::recordable");

  types::optical_density::Stream od;
  od.entries.resize(1);
  od.entries[0].m = Sample<float>{7, 0.5f};
  common::device::DeviceBase base;
  base.device_id = 3;

  orv_events::events::GlobalChannels with_receiver(4);
  update_recordable_from_stream(types::RecordableStream(od), base, with_receiver.sender);
  EXPECT_EQ(log.text(), "");
  auto got = with_receiver.receiver.try_recv();
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->kind(), orv_events::events::GlobalEvent::Kind::DeviceRecordableUpdated);

  // Only the sender is kept. The temporary that owns the receiver is gone at the end of this
  // statement, so the next send has nobody to reach and must fail.
  orv_events::events::Sender lonely = orv_events::events::GlobalChannels(4).sender;
  update_recordable_from_stream(types::RecordableStream(od), base, lonely);
  const std::string line = log.text();
  EXPECT_EQ(
      line.rfind("error Error sending GlobalEvent::DeviceRecordableUpdated event: SendError(DeviceRecordableUpdated(",
                 0),
      0u)
      << line;
  EXPECT_EQ(line.find("ChannelSend"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.substr(line.size() - 3), "))\n") << line;
}

TEST(RecordableStream, PayloadTwinAndError) {
  response::RecordablesUpdatedPayload p;
  p.u.push_back(orv_param::Param{"a", "int", 1, std::nullopt});
  // The numeric key 3 is written as the string "3", since JSON object keys are text.
  p.d.push_back({{3, json::Json(1)}});
  EXPECT_EQ(json::to_string(p), R"({"u":[{"n":"a","d":"int","v":1,"t":null}],"d":[{"3":1}]})");
  // Clearing empties both lists but keeps their keys in the output.
  p.clear();
  EXPECT_EQ(json::to_string(p), R"({"u":[],"d":[]})");
  // The generic error drops the text it is given, while the JSON error passes its text through.
  EXPECT_EQ(error::Error::generic("anything").text(), "Generic Recordable Error");
  EXPECT_EQ(error::Error::json("bad").text(), "bad");
}

}  // namespace

}  // namespace recordable_test
