/*
 * Calls the device request handlers directly on a Fixture and checks two outputs of each: the
 * result returned to the caller, which holds a reply, no reply or an error, and the events
 * published on the side. Devices are added to the fixture's state first, a handler is given a
 * message built from a request name and a JSON payload, and f.events() then hands over what was
 * published since it was last called. Because that call empties the queue, its position between
 * steps decides which step an event is charged to.
 */
#include <gtest/gtest.h>

#include "handlers_support.hpp"
#include "orv_app_lib/handlers/devices.hpp"
#include "orv_app_lib/state/lab_reports.hpp"

namespace handlers_devices_test {

using namespace handlers_test;
using namespace orv_app_lib::handlers::devices;
using common::device::kinds::Type;
using common::interface::Interface;
using Kind = GlobalEvent::Kind;

namespace {

// Reduces events to their kinds in publishing order, so a vector comparison checks number, order
// and kind at once while payloads are left to the tests that need them.
std::vector<Kind> kinds(const std::vector<GlobalEvent>& events) {
  std::vector<Kind> out;
  for (const auto& e : events) out.push_back(e.kind());
  return out;
}

}  // namespace

TEST(DeviceAction, RepliesPublishesAndPushes) {
  Fixture f;
  const auto sim = f.add_device(UserId::user(1), Type::SolenoidValve, 3, Interface::Sim);
  const auto serial = f.add_device(UserId::user(1), Type::PhProbe, 2, Interface::Serial);
  // The cases share one fixture and run in order. The last one resizes the simulated valve from 3
  // to 5 channels, so it has to stay after the case that sends three commands, [1,0,1], to that
  // valve.
  struct Case {
    std::string what;
    std::string action;
    std::optional<std::string> reply;
    std::vector<Kind> events;
  } cases[] = {
      {"no such device", R"({"device_id":99,"action":6,"command":{"commands":[1]}})", std::nullopt, {}},
      {"no device id", R"({"action":6})", std::nullopt, {}},
      {"simulated, nothing to send",
       R"({"device_id":)" + std::to_string(sim) + R"(,"action":6,"command":{"commands":[1,0,1]}})",
       R"(["device_action","ack"])",
       {}},
      {"frames are published",
       R"({"device_id":)" + std::to_string(serial) + R"(,"action":8,"command":{"commands":[7.0,1.0]}})",
       R"(["device_action","ack"])",
       {Kind::SendInterfaceData}},
      {"configuration change is pushed",
       R"({"device_id":)" + std::to_string(sim) +
           R"(,"action":0,"command":{"base":{"size":5},"stat":null,"config":null}})",
       R"(["device_action","ack"])",
       {Kind::TxWebSocket}},
  };
  for (const auto& c : cases) {
    // An unknown device and a missing device_id both count as success without a reply, so the
    // result has to be checked for success before its reply is compared.
    auto r = handle_device_action(f.message("device_action", J(c.action.c_str())));
    ASSERT_TRUE(r) << c.what << ": " << r.error().debug();
    EXPECT_EQ(r->reply, c.reply) << c.what;
    EXPECT_TRUE(r->log_events.empty());
    // Taking the events here also empties the queue for the next case; otherwise the
    // SendInterfaceData of the serial probe would show up again in the configuration case.
    EXPECT_EQ(kinds(f.events()), c.events) << c.what;
  }
}

// Checks the content of the push that a configuration change causes, and that it goes to the room
// of the user who owns the device.
TEST(DeviceAction, ConfigurationPushCarriesTheNewRecord) {
  Fixture f;
  const auto id = f.add_device(UserId::user(2), Type::SolenoidValve, 3, Interface::Sim);
  auto r = handle_device_action(
      f.message("device_action",
                J((R"({"device_id":)" + std::to_string(id) + R"(,"action":0,"command":{"base":{"size":5}}})").c_str()),
                UserId::user(2)));
  ASSERT_TRUE(r);
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  const auto* tx = events[0].get<orv_events::events::messages::TxWebSocketMessage>();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->user_id, UserId::user(2));
  // The payload is encoded twice: an array of a name and a string, where the string is itself the
  // JSON of the record. Hence the second parse of frame[1] below.
  auto frame = J(tx->payload.c_str());
  ASSERT_TRUE(frame.is_array() && frame.size() == 2);
  EXPECT_EQ(frame[0], "get_device");
  auto record = J(frame[1].get<std::string>().c_str());
  EXPECT_EQ(record["device"]["type"], "solenoid_valve");
  // The valve was added with 3 channels and the action asked for 5, so 5 entries show that the
  // record was taken after the change, not before it.
  EXPECT_EQ(record["device"]["live"].size(), 5u);
}

// An action the device itself rejects comes back as a Common error, unlike a payload that cannot
// be parsed, which the tests further down expect as a Json error.
TEST(DeviceAction, DeviceErrorIsCommonAndPublishesNothing) {
  Fixture f;
  const auto id = f.add_device(UserId::user(1), Type::SolenoidValve, 3, Interface::Sim);
  auto r = handle_device_action(f.message(
      "device_action", J((R"({"device_id":)" + std::to_string(id) + R"(,"action":1,"command":[]})").c_str())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), orv_app_lib::error::Error::Kind::Common);
  EXPECT_TRUE(f.events().empty());
}

// An action for a lab device that stopped answering is not sent, whether it
// has left the lab's list or is still listed (marked the instant its port
// failed): the lab's room and its recipe connections hear why, and a recipe
// keeps its acknowledgement. The next ones within that second are counted
// with the lab's other reports of unsent commands and said together. Once a
// device is added under the id again it is served.
TEST(DeviceAction, MissingLabDeviceIsReportedToTheLab) {
  // The second element is a JSON string holding another JSON string, so the message keeps its own
  // escaped quotes. The comparison below is on the exact text.
  const std::string error = R"(["error","\"device 20 is missing\""])";
  const std::string action = R"({"device_id":20,"action":8,"command":{"commands":[7.0,1.0]}})";
  struct Case {
    const char* what;
    // The source decides the reply alone: both sources cause the same two events, but only the
    // recipe connection is given an acknowledgement.
    orv_app_lib::handlers::Source source;
    std::optional<std::string> reply;
  } cases[] = {
      {"browser", orv_app_lib::handlers::WebSocketSource{}, std::nullopt},
      {"recipe", orv_app_lib::handlers::TcpSource{tcp_client()}, R"(["device_action","ack"])"},
  };
  for (const bool listed : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(listed ? "still listed" : "left the list");
      Fixture f;
      f.add_device(UserId::lab(), Type::PhProbe, 2, Interface::Serial, 20);
      auto lab = f.state.get_device_list(UserId::lab());
      // Marking comes before deleting, and the mark has to outlive the list entry: the pass that
      // deletes device 20 expects the same report as the one that keeps it. Both calls go through
      // the list obtained from f.state, where the handler has to see their effect.
      lab.mark_missing(20);
      if (!listed) {
        ASSERT_TRUE(lab.delete_device(20));
      }
      auto r = handle_device_action(f.message("device_action", J(action.c_str()), UserId::lab(), c.source));
      ASSERT_TRUE(r) << c.what << ": " << r.error().debug();
      EXPECT_EQ(r->reply, c.reply) << c.what;
      const auto events = f.events();
      // The order matters as well as the kinds, since events[0] and events[1] are unpacked below
      // as the room message and the recipe message.
      ASSERT_EQ(kinds(events), (std::vector<Kind>{Kind::TxWebSocket, Kind::TxTcpSocket})) << c.what;
      const auto* room = events[0].get<orv_events::events::messages::TxWebSocketMessage>();
      EXPECT_EQ(room->user_id, UserId::lab());
      EXPECT_EQ(room->payload, error) << c.what;
      const auto* recipes = events[1].get<orv_events::events::messages::TxTcpSocketMessage>();
      // The leading nullopt and the lab user address the lab's recipe connections as a group and
      // not the one connection that sent the action.
      EXPECT_EQ(*recipes, (orv_events::events::messages::TxTcpSocketMessage{
                              std::nullopt, UserId::lab(), orv_events::response::Response::Error, error}))
          << c.what;

      // The first action was reported at once, so only these three repeats are counted, which
      // gives the "3 more commands" in the flushed line.
      for (int i = 0; i < 3; ++i) {
        auto again = handle_device_action(f.message("device_action", J(action.c_str()), UserId::lab(), c.source));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->reply, c.reply) << c.what << ": still acknowledged";
      }
      EXPECT_TRUE(f.events().empty()) << c.what << ": counted";
      // Passing a time one second ahead lets the reporting interval elapse without the test having
      // to sleep.
      EXPECT_EQ(f.state.lab_reports()->flush(std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                std::vector<std::string>{"device 20: 3 more commands not sent: missing"})
          << c.what;

      // Another user's list never marks ids: the same id there is simply absent.
      ASSERT_TRUE(handle_device_action(f.message("device_action", J(action.c_str()), UserId::user(1), c.source)));
      EXPECT_TRUE(f.events().empty()) << c.what;

      // In the still-listed pass id 20 is in the list at this point, so the add has to work for an
      // id that is already present and must clear its mark too.
      f.add_device(UserId::lab(), Type::PhProbe, 2, Interface::Serial, 20);
      ASSERT_TRUE(handle_device_action(f.message("device_action", J(action.c_str()), UserId::lab(), c.source)));
      EXPECT_EQ(kinds(f.events()), std::vector<Kind>{Kind::SendInterfaceData}) << c.what << ": served again";
    }
}

TEST(GetDevice, RecordLiveViewOrNothing) {
  Fixture f;
  const auto id = f.add_device(UserId::lab(), Type::PinchValve, 2, Interface::Sim, 7);
  // The id is asked for explicitly and the payloads below have 7 written into them, so the test
  // stops here if another id was given out.
  ASSERT_EQ(id, 7);
  auto rec = handle_get_device(f.message("get_device", J(R"({"device_id":7})"), UserId::lab()));
  ASSERT_TRUE(rec && rec->reply);
  auto frame = J(rec->reply->c_str());
  EXPECT_EQ(frame[0], "get_device");
  EXPECT_EQ(J(frame[1].get<std::string>().c_str())["device"]["type"], "pinch_valve");

  auto live = handle_get_device_live(f.message("get_device_live", J(R"({"device_id":7})"), UserId::lab()));
  ASSERT_TRUE(live && live->reply);
  auto lf = J(live->reply->c_str());
  EXPECT_EQ(lf[0], "get_device_live");
  // The live view is nested like the record: the second element is a string that needs its own
  // parse.
  auto lp = J(lf[1].get<std::string>().c_str());
  EXPECT_EQ(lp["device_id"], 7);
  EXPECT_EQ(lp["user_id"], "L");
  EXPECT_EQ(lp["live"].size(), 2u);

  // Both handlers share the same rules for bad input: a well-formed id without a device is a
  // success with no reply, while a payload that does not parse is a Json error.
  for (auto handler : {handle_get_device, handle_get_device_live}) {
    auto absent = handler(f.message("get_device", J(R"({"device_id":9})"), UserId::lab()));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->reply);
    // In turn: an id above the 8-bit limit of 255, a missing device_id, a bare string where an
    // object is needed, and null.
    for (const char* bad : {R"({"device_id":300})", R"({})", R"("7")", "null"}) {
      auto e = handler(f.message("get_device", J(bad), UserId::lab()));
      ASSERT_FALSE(e) << bad;
      EXPECT_EQ(e.error().kind(), orv_app_lib::error::Error::Kind::Json) << bad;
    }
  }
  EXPECT_TRUE(f.events().empty());
}

TEST(ClearDeviceRecordables, PublishesTheParsedRequest) {
  Fixture f;
  using orv_events::events::messages::ClearDeviceRecordableMessage;
  // An absent field and an explicit null both have to parse to nullopt, as the second case shows
  // with "all":null.
  struct Case {
    const char* payload;
    std::optional<std::vector<std::uint8_t>> ids;
    std::optional<bool> all;
  } cases[] = {{"{}", std::nullopt, std::nullopt},
               {R"({"ids":[1,2],"all":null})", std::vector<std::uint8_t>{1, 2}, std::nullopt},
               {R"({"all":true})", std::nullopt, true}};
  for (const auto& c : cases) {
    auto r = handle_clear_device_recordable(f.message("clear_device_recordables", J(c.payload), UserId::user(4)));
    ASSERT_TRUE(r) << c.payload;
    EXPECT_FALSE(r->reply);
    // Empties the queue for each case, so the size check of 1 applies to this request alone.
    auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    const auto* m = events[0].get<ClearDeviceRecordableMessage>();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->user_id, UserId::user(4));
    EXPECT_EQ(m->message.ids, c.ids) << c.payload;
    EXPECT_EQ(m->message.all, c.all) << c.payload;
  }
  // 256 is the first value that does not fit the 8-bit ids. One bad element fails the whole
  // request, and nothing is published.
  auto bad = handle_clear_device_recordable(f.message("clear_device_recordables", J(R"({"ids":[256]})")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), orv_app_lib::error::Error::Kind::Json);
  EXPECT_TRUE(f.events().empty());
}

// Expects exactly one websocket event, so no message goes to recipe connections here, unlike the
// report for an unsent action.
TEST(MissingLabDevice, AnnouncedToTheLabRoomOnly) {
  Fixture f;
  auto r = handle_missing_lab_device(3, f.state);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reply);
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  const auto* tx = events[0].get<orv_events::events::messages::TxWebSocketMessage>();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->user_id, UserId::lab());
  EXPECT_EQ(tx->payload, R"(["missing_lab_device","{\"device_id\":3,\"user_id\":\"L\"}"])");
}

// Separates two effects: the lab's list is emptied for each of these payloads, but ResetLabDevices
// is published only for a literal true. Null, false, an absent field and the string "yes" all
// leave it out.
TEST(RefreshDevices, EmptiesTheLabAndResetsOnlyWhenForced) {
  struct Case {
    const char* payload;
    std::vector<Kind> events;
  } cases[] = {
      {R"({"force":true})", {Kind::ResetLabDevices}},
      {"{}", {}},
      {R"({"force":null})", {}},
      {R"({"force":false})", {}},
      {R"({"force":"yes"})", {}},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, because the handler empties the list that the next case needs
    // filled.
    Fixture f;
    f.add_device(UserId::lab(), Type::SolenoidValve, 3, Interface::Sim);
    f.add_device(UserId::user(2), Type::SolenoidValve, 3, Interface::Sim);
    // Whatever room the session is in, the lab's list is the one emptied.
    (void)handle_refresh_devices(f.message("refresh_devices", J(c.payload), UserId::user(2)));
    EXPECT_EQ(f.state.get_device_list(UserId::lab()).size(), 0u) << c.payload;
    // The message comes from user 2, whose own valve has to survive; this would fail if the
    // handler cleared the sender's list.
    EXPECT_EQ(f.state.get_device_list(UserId::user(2)).size(), 1u) << c.payload;
    EXPECT_EQ(kinds(f.events()), c.events) << c.payload;
  }
}

}  // namespace handlers_devices_test
