/*
 * Checks the global event channel, the event and error types, and the JSON forms of requests and
 * responses. The channel tests number their events through an id or user number, so a receiver can
 * tell from the value it reads what it skipped and compare that with the reported lag. The request
 * and response tests parse literal JSON, both accepted and rejected, and compare values, error
 * texts and written frames. Enum numbers, names and output strings are pinned as literals, so
 * reordering a kind or changing a format fails here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/system/system_settings.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_events/events.hpp"
#include "orv_events/request.hpp"
#include "orv_events/request/messages.hpp"
#include "orv_events/response.hpp"

namespace events_test {

using namespace orv_events;
using common::json::Json;
using events::GlobalChannels;
using events::GlobalEvent;

namespace {
// The id serves as a sequence number and wraps at 256, so expected ids are cast to the same width
// before they are compared.
GlobalEvent missing(std::uint8_t id) { return GlobalEvent::missing_device(id); }
// Call only on an Ok result that holds a missing-device event, since both are dereferenced
// directly.
std::uint8_t id_of(const events::RecvResult& r) { return r.value->get<GlobalEvent::MissingDeviceId>()->id; }
}  // namespace

// Ids keep counting across the clone, so the first id the clone reads shows where it started and
// how much it lost.
TEST(GlobalChannels, CloneLagAndNoReceiver) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int before_clone;
    int after_clone;
    int expect_lag;    // the clone's lag report, 0 for none
    int expect_first;  // the first id the clone then reads
  };
  // Lag is what was sent after the clone minus the capacity: 4097 events in 4096 slots lose id 0,
  // so one is missed and id 1 comes first; 1026 in 1024 lose ids 0 and 1.
  const Case cases[] = {
      {"clone starts at the end", 16, 3, 1, 0, 3},
      {"lag by one, then the second", 4096, 0, 4097, 1, 1},
      {"default capacity 1024", 0, 0, 1026, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capacity 0 in the table selects the default constructor.
    GlobalChannels ch = c.capacity ? GlobalChannels(c.capacity) : GlobalChannels();
    for (int i = 0; i < c.before_clone; ++i) ASSERT_TRUE(ch.send(missing(static_cast<std::uint8_t>(i))));
    auto clone = ch.clone();
    for (int i = 0; i < c.after_clone; ++i)
      ASSERT_TRUE(ch.send(missing(static_cast<std::uint8_t>(c.before_clone + i))));
    auto r = clone.receiver.try_recv();
    // A lag report uses up one read; the read after it returns the oldest event still held.
    if (c.expect_lag) {
      ASSERT_EQ(r.status, broadcast::RecvStatus::Lagged);
      EXPECT_EQ(r.missed, static_cast<std::uint64_t>(c.expect_lag));
      r = clone.receiver.try_recv();
    }
    ASSERT_EQ(r.status, broadcast::RecvStatus::Ok);
    EXPECT_EQ(id_of(r), static_cast<std::uint8_t>(c.expect_first));
  }

  // The sender's own receiver counts; without any receiver the event comes back.
  GlobalChannels a;
  { auto b = a.clone(); }
  EXPECT_TRUE(a.send(GlobalEvent::shutdown()));
  // The sender is copied first because the next line destroys the receiver held by `a`, leaving
  // this handle with nobody to send to.
  auto sender = a.sender;
  { auto gone = std::move(a); }
  auto failed = events::send(sender, GlobalEvent::restart());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "channel closed");
  // The error hands the undelivered event back to the caller.
  EXPECT_EQ(failed.error().event()->kind(), GlobalEvent::Kind::Restart);
}

TEST(GlobalEvent, KindsInOrderAndErrorTexts) {
  EXPECT_EQ(static_cast<int>(GlobalEvent(GlobalEvent::shutdown()).kind()), 14);
  EXPECT_EQ(static_cast<int>(GlobalEvent(events::messages::DeviceRecordableUpdatedMessage{}).kind()), 5);
  EXPECT_EQ(static_cast<int>(GlobalEvent(events::messages::UserRecordableUpdatedMessage{}).kind()), 19);
  EXPECT_EQ(events::kind_name(GlobalEvent::Kind::UserRecordableUpdated), "UserRecordableUpdated");
  auto e = error::Error::invalid_action("unknown");
  EXPECT_EQ(e.text(), "Invalid Action");
  // text() leaves the reason out; debug() shows it in quotes.
  EXPECT_EQ(e.debug(), "InvalidAction(\"unknown\")");
  EXPECT_FALSE(e.cause());
  EXPECT_EQ(error::Error::invalid_websocket_payload().text(), "Invalid WebSocket Payload");
}

// One sender, several receivers on a pool: each sees every event in order,
// except what a reported lag skipped.
TEST(GlobalChannels, AsioReceiversMissNothingButReportedLags) {
  constexpr int kEvents = 20000;
  constexpr int kReceivers = 4;
  // A ring of 64 is tiny beside 20000 events, so slow receivers may well lag.
  GlobalChannels ch(64);
  boost::asio::thread_pool pool(3);
  std::atomic<int> done{0};
  std::atomic<bool> ok{true};
  std::vector<GlobalChannels> holders;
  // Every clone exists before the first send, so each receiver starts at event 0. The vector must
  // also stop growing before the coroutines take references to its elements.
  for (int i = 0; i < kReceivers; ++i) holders.push_back(ch.clone());
  for (auto& h : holders) {
    boost::asio::co_spawn(
        pool,
        [&h, &done, &ok]() -> boost::asio::awaitable<void> {
          std::uint64_t expected = 0;
          for (;;) {
            auto r = co_await broadcast::async_recv(h.receiver, boost::asio::use_awaitable);
            if (r.status == broadcast::RecvStatus::Lagged) {
              // A lag moves the expected number past the gap: waiting for 10 with 5 missed makes
              // 15 the next one due.
              expected += r.missed;
              continue;
            }
            if (r.status != broadcast::RecvStatus::Ok) break;
            // Leaves before the increment, so a Shutdown that is read does not count as a numbered
            // event.
            if (r.value->kind() == GlobalEvent::Kind::Shutdown) break;
            const auto* m = r.value->get<events::messages::DeleteDeviceMessage>();
            if (!m || m->user_id.number() != expected) ok = false;
            ++expected;
          }
          if (expected != kEvents) ok = false;
          ++done;
        },
        boost::asio::detached);
  }
  for (int i = 0; i < kEvents; ++i)
    ASSERT_TRUE(ch.send(events::messages::DeleteDeviceMessage{common::types::user::UserId::user(i), 1}));
  ASSERT_TRUE(ch.send(GlobalEvent::shutdown()));
  // A receiver that lagged past the shutdown would wait forever: keep sending it.
  while (done < kReceivers) {
    ASSERT_TRUE(ch.send(GlobalEvent::shutdown()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The coroutines refer to `holders`, `done` and `ok`, which are destroyed before the pool, so
  // they must finish first.
  pool.join();
  EXPECT_TRUE(ok);
}

TEST(Request, NamesAndBothReadingForms) {
  auto r = request::from_str("missing_lab_device");
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<int>(*r), 37);
  EXPECT_EQ(request::to_str(*r), "missing_lab_device");
  // The misspelled name is an accepted alias for the same request, while to_str writes only the
  // correct spelling.
  auto alias = request::from_str("missing_lab_deivce");
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, *r);
  EXPECT_FALSE(request::from_str("missing_lab_devic"));
  // Names match exactly, including case and spaces, and the error's reason carries the rejected
  // input unchanged.
  for (const char* bad : {"Join", " join", ""}) {
    auto e = request::from_str(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().reason(), bad);
  }

  using request::RequestMessage;
  // A message reads from an array by position or from an object by key, with the keys in any
  // order.
  auto a = common::json::from_str<RequestMessage>(R"(["join",{"user_id":3,"app_user_id":4}])");
  auto b = common::json::from_str<RequestMessage>(R"({"payload":{"user_id":3,"app_user_id":4},"request":"join"})");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  // In turn: too few elements, too many, a missing payload, and a repeated key.
  for (const char* bad :
       {R"(["join"])", R"(["join",{},1])", R"({"request":"join"})", R"({"request":"a","request":"b","payload":1})"})
    EXPECT_FALSE(common::json::from_str<RequestMessage>(bad)) << bad;
  EXPECT_EQ(*(RequestMessage{"none", nullptr}.to_string()), R"(["none",null])");

  // from_text expects the payload as a string that itself holds JSON, so the quoted null becomes a
  // null value.
  auto t = RequestMessage::from_text(R"(["none","null"])");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->request, "none");
  EXPECT_TRUE(t->payload.is_null());
  // A missing payload, an empty array, a payload that is not a string and a string that is not
  // valid JSON all give the same error kind.
  for (const char* bad : {R"(["none"])", "[]", R"(["none",{}])", R"(["none","{"])"}) {
    auto e = RequestMessage::from_text(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().kind(), error::Error::Kind::InvalidAction);
  }
  // The outer parse must undo the escaped quotes before the inner text can be read as JSON.
  const std::string owned = R"(["join","{\"user_id\":\"L\",\"app_user_id\":7}"])";
  auto o = RequestMessage::from_text(owned);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->payload["user_id"], "L");
}

TEST(Request, PayloadRecordsAndAddDeviceConversion) {
  using namespace request::messages;
  // Payload records also read from an array by position; user ids come as text, with L for the
  // lab.
  auto j = common::json::from_str<JoinMessage>(R"(["L","7"])");
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->user_id.is_lab());
  EXPECT_EQ(j->app_user_id, UserId::user(7));

  // An absent key and an explicit null both leave `force` empty, and an unknown key such as `x` is
  // ignored.
  EXPECT_FALSE(common::json::from_str<RefreshDevicesMessage>("{}")->force);
  EXPECT_FALSE(common::json::from_str<RefreshDevicesMessage>(R"({"force":null})")->force);
  EXPECT_EQ(common::json::from_str<RefreshDevicesMessage>(R"({"force":true,"x":1})")->force, true);
  // 256 and -1 lie just outside an unsigned 8-bit id, and a bare number is not a record.
  for (const char* bad : {R"({"device_id":256})", R"({"device_id":-1})", "3"})
    EXPECT_FALSE(common::json::from_str<GetDeviceMessage>(bad)) << bad;

  // Four elements are given where five are needed; only the part of the message naming the struct
  // and its length is compared.
  auto shortish = common::json::from_str<AddDeviceMessage>(R"(["peristaltic_pump",2,0,null])");
  ASSERT_FALSE(shortish);
  EXPECT_NE(shortish.error().text().find("struct AddDeviceMessage with 5 elements"), std::string::npos);
  // The interface is given by number, and 6 is one past the last accepted value.
  auto iface = common::json::from_str<AddDeviceMessage>(R"({"device_type":"balance","size":1,"kind":0,"interface":6})");
  ASSERT_FALSE(iface);
  EXPECT_EQ(iface.error().text(), "invalid value: 6, expected one of: 0, 1, 2, 3, 4, 5");
  EXPECT_FALSE(
      common::json::from_str<AddDeviceMessage>(R"({"device_type":"balance","size":256,"kind":0,"interface":0})"));

  // JSON object keys are strings, so "3" has to be converted to the numeric key 3.
  auto run = common::json::from_str<RunRecipeMessage>(R"({"device_ids":{"3":[0,1]}})");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->device_ids->at(3), (std::vector<std::uint8_t>{0, 1}));

  auto settings = common::system::SystemSettings::default_settings();
  // An unset default must act as false, and a set one must reach the event.
  for (std::optional<bool> flag : {std::optional<bool>{}, std::optional<bool>{true}}) {
    settings.settings.devices.default_record = flag;
    auto add = common::json::from_str<AddDeviceMessage>(
        R"({"device_type":"peristaltic_pump","size":2,"kind":0,"interface":3})");
    ASSERT_TRUE(add);
    // into_event is called on an rvalue, so the message is parsed afresh for each flag.
    auto ev = std::move(*add).into_event(UserId::user(5), settings);
    EXPECT_EQ(ev.user_id, UserId::user(5));
    EXPECT_FALSE(ev.device_id);
    EXPECT_EQ(ev.mapping.kind, common::device::kinds::Type::PeristalticPump);
    EXPECT_EQ(ev.mapping.size, 2u);
    EXPECT_EQ(ev.interface, common::interface::Interface::Serial);
    EXPECT_EQ(ev.defaults.record, flag.value_or(false));
    EXPECT_FALSE(ev.name || ev.virtual_device_id || ev.json);
  }
  // An unrecognised type name does not fail: it gives the unknown mapping, whatever size and kind
  // were asked for.
  AddDeviceMessage unknown{"no_such_type", 3, 2, std::nullopt, common::interface::Interface::Sim};
  auto ev = std::move(unknown).into_event(UserId::lab(), settings);
  EXPECT_EQ(ev.mapping, common::device::kinds::DeviceMapping::unknown());
}

TEST(Response, NamesIterAndTextForms) {
  using namespace response;
  ResponseIter it;
  for (std::size_t i = 0; i < kResponseCount; ++i) {
    auto r = it.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(*from_str(to_str(*r)), *r);
  }
  EXPECT_FALSE(it.next());
  EXPECT_EQ(*ResponseIter().next_back(), Response::UpdatedUserParams);
  ResponseIter mid;
  // nth(19) skips 19 responses and takes the twentieth. Both ends draw on one remaining range, so
  // next_back finds 4 of the 24 left.
  mid.nth(19);  // 20 taken from the front
  int more = 0;
  while (mid.next_back()) ++more;
  EXPECT_EQ(more, 4);
  EXPECT_FALSE(from_str("Joined"));
  EXPECT_FALSE(from_str("joined "));

  // The payload is first written as JSON text and then embedded as a string, hence the quoted
  // null.
  EXPECT_EQ(*(ResponseMessage{Response::Error, nullptr}.to_text()), R"(["error","null"])");
  Json p = Json::object();
  p["b"] = 1;
  p["a"] = "x\"y\n";
  const auto text = *(ResponseMessage{Response::GetSetup, p}.to_text());
  // Keys come out sorted although `b` was set first. The payload is escaped twice: the newline
  // becomes \n in the inner text and \\n in the frame.
  EXPECT_EQ(text, R"(["get_setup","{\"a\":\"x\\\"y\\n\",\"b\":1}"])");
  auto back = ResponseMessage::from_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload["a"], "x\"y\n");
  EXPECT_EQ(ResponseMessage::from_text(R"(["joined"])").error().reason(), "not a vector");
  // An unknown name is itself the reason, while a wrong shape is reported as "not a vector".
  EXPECT_EQ(ResponseMessage::from_text(R"(["nope","1"])").error().reason(), "nope");

  for (const char* bad : {"{}", "\"joined\"", "[]", R"(["joined"])", R"([1,{}])"})
    EXPECT_EQ(ResponseMessage::from_value(Json::parse(bad)).error().reason(), "not a vector") << bad;
  // from_value takes the payload either as a JSON value or as text holding one, with equal
  // results.
  auto v1 = ResponseMessage::from_value(Json::parse(R"(["joined",{"user_id":"3"}])"));
  auto v2 = ResponseMessage::from_value(Json::parse(R"(["joined","{\"user_id\":\"3\"}"])"));
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, *v2);

  // The word ack is a plain string here, not JSON text inside a string.
  EXPECT_EQ(ack("join"), R"(["join","ack"])");
  EXPECT_EQ(ack_ok(), R"(["ok","ack"])");
  // Any name and payload text, both quoted as JSON strings.
  EXPECT_EQ(frame_text("joined", R"({"a":"\u00e9"})"), R"(["joined","{\"a\":\"\\u00e9\"}"])");
  EXPECT_EQ(frame_text("a\"b", ""), R"(["a\"b",""])");
}

TEST(Response, PayloadRecords) {
  using namespace response;
  using events::messages::RecordedEntry;
  using events::messages::RecordedSample;
  RecordablesBatch batch;
  EXPECT_TRUE(batch.empty());
  // An empty batch still writes both lists.
  EXPECT_EQ(batch.take_text(), R"({"u":[],"d":[]})");
  // Each device's part is the text of its values' JSON form.
  const std::vector<RecordedSample> samples = {
      RecordedSample::of_float("c0", -5, 25.5),        RecordedSample::of_float("c1", 6, 0.1),
      RecordedSample::of_float("c2", 7, 1e21),         RecordedSample::of_float("c3", 8, 3.0),
      RecordedSample::of_float("c4", 9, std::nan("")), RecordedSample::of_unsigned("p0", 10, 7),
      RecordedSample::of_unsigned("q\"\x01", 11, 8)};
  // Three shapes of entry: a bare number, a list of samples with awkward floats and names, and an
  // empty object.
  const RecordedEntry entries[] = {RecordedEntry(Json(1)), RecordedEntry(samples), RecordedEntry(Json::object())};
  std::string d;
  // The expected text is built from the generic dump of each entry, so the batch must match it
  // byte for byte, including for NaN, 1e21 and control characters. Ids start at 1.
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    batch.add_device(static_cast<std::uint8_t>(i + 1), entries[i]);
    d += (i ? ",{\"" : "{\"") + std::to_string(i + 1) + "\":" + common::json::dump(entries[i].to_json()) + "}";
  }
  batch.add_user({orv_param::Param{"x", "float", 1.5, std::nullopt}});
  EXPECT_FALSE(batch.empty());
  EXPECT_EQ(batch.take_text(), R"({"u":[{"n":"x","d":"float","v":1.5,"t":null}],"d":[)" + d + "]}");
  // take_text also clears the batch, so a second call gives the empty form again.
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.take_text(), R"({"u":[],"d":[]})");
  // An empty optional is written as null; its key is not dropped.
  EXPECT_EQ(to_text(DeletedDevicesPayloadMessage{{1, 2}, std::nullopt}),
            R"({"device_ids":[1,2],"session_timestamp":null})");
  EXPECT_EQ(to_text(MissingLabDevicePayloadMessage{4, common::types::user::UserId::user(9)}),
            R"({"device_id":4,"user_id":"9"})");
  GetDeviceLivePayloadMessage live{2, common::types::user::UserId::lab(), live::make_live(std::vector<int>{1, 2})};
  // This payload writes the whole frame, response name included, with its own JSON as the embedded
  // string.
  EXPECT_EQ(*live.to_text(), R"(["get_device_live","{\"device_id\":2,\"live\":[1,2],\"user_id\":\"L\"}"])");
}

}  // namespace events_test
