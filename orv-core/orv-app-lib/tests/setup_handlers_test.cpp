/*
 * Calls the setup, connection and container handlers directly on an in-memory state, with no
 * server in between, and checks what they return, what they change and what they push to the user.
 * A Room carries the state, its channels and one user: msg wraps a payload as a request, the
 * handler acts on the state, and pushes then drains the receiver. Draining removes what it reads,
 * so a second call shows just the frames sent since the first. Refused requests must come back as
 * errors and leave the state and the channel as they were.
 */
#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/handlers/connections.hpp"
#include "orv_app_lib/handlers/containers.hpp"
#include "orv_app_lib/handlers/setup.hpp"

namespace setup_handlers_test {

using namespace orv_app_lib::handlers;
using common::json::Json;

namespace {

struct Room {
  orv_app_lib::state::AppState state{16, common::system::SystemSettings::default_settings()};
  // Members initialise in declaration order, so state has to stay above the channels taken from
  // it.
  orv_events::events::GlobalChannels ch = state.channels();
  UserId user = UserId::user(3);

  // A payload that does not parse records a failure with its text and goes on as a null Json, so
  // the test reports it instead of reading an empty result. The one user fills both user slots of
  // the message.
  HandlerMessage msg(std::string name, std::string_view payload) const {
    auto p = common::json::parse(payload);
    EXPECT_TRUE(p) << payload;
    return HandlerMessage{user, user, RequestMessage{std::move(name), p ? *p : Json()}, state, WebSocketSource{}};
  }
  // The pushes so far as [name, parsed payload].
  std::vector<std::pair<std::string, Json>> pushes() {
    std::vector<std::pair<std::string, Json>> out;
    for (auto r = ch.receiver.try_recv(); r.status == orv_events::broadcast::RecvStatus::Ok;
         r = ch.receiver.try_recv()) {
      const auto* m = r.value->get<orv_events::events::messages::TxWebSocketMessage>();
      // Events of other types are skipped, so an empty result means that no websocket message was
      // sent, not that the channel was silent.
      if (!m) continue;
      EXPECT_EQ(m->user_id, user);
      auto frame = common::json::parse(m->payload);
      // The second element of a frame is JSON text held in a string, as in
      // ["deleted_devices","{...}"], so it takes a second parse to reach its fields.
      auto inner = common::json::parse((*frame)[1].get<std::string>());
      out.emplace_back((*frame)[0].get<std::string>(), *inner);
    }
    return out;
  }
  // Goes through the state and not through a handler. This leaves no push and no session timestamp
  // behind, which the tests below rely on when they count pushes or expect a null timestamp.
  std::uint8_t add_valve() const { return *state.setup(user).add_sim_device("solenoid_valve", user, true); }
};

// A complete payload. IncompletePayloadAddsNothing takes one key out of it, so it has to stay
// valid for that refusal to have a single cause.
const char* kConnection = R"({"type":0,"port_0_parent_id":1,"port_0_parent_type":0,"port_0_index":0,
  "port_0_position":"top","port_1_parent_id":2,"port_1_parent_type":1,"port_1_index":1,"port_1_position":"bottom"})";

}  // namespace

// An empty setup still answers with all three maps, as empty objects and not as nulls or left-out
// keys.
TEST(SetupHandlers, GetSetupOfAnEmptySetup) {
  Room room;
  auto r = setup::handle_get_setup(room.msg("get_setup", "null"));
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(r->reply);
  auto frame = *common::json::parse(*r->reply);
  EXPECT_EQ(frame[0], "get_setup");
  EXPECT_EQ(*common::json::parse(frame[1].get<std::string>()),
            *common::json::parse(R"({"connections":{},"containers":{},"devices":{}})"));
  EXPECT_TRUE(room.pushes().empty());
}

TEST(SetupHandlers, ClearSetupAcks) {
  Room room;
  room.add_valve();
  auto r = setup::handle_clear_setup(room.msg("clear_setup", "{}"));
  ASSERT_TRUE(r);
  // Here the second element is the bare word ack, not JSON text, so the whole frame is compared as
  // a string.
  EXPECT_EQ(r->reply, std::optional<std::string>(R"(["clear_setup","ack"])"));
  EXPECT_EQ(room.state.get_device_list(room.user).size(), 0u);
}

// The answer repeats the ids as requested, not the ids that were found: naming the valve twice
// gives its id twice, although it can be removed just once.
TEST(SetupHandlers, DeleteDevicesAnswersEveryRequestedId) {
  Room room;
  const auto id = room.add_valve();
  struct Case {
    std::string payload;
    Json ids;
    bool stamped;
  };
  // The cases share one Room and run in order. The empty list goes first, while no deletion has
  // set a timestamp yet, so its push must carry null; the second case deletes and must carry a
  // value.
  const Case cases[] = {
      {R"({"ids":[]})", Json::array(), false},
      {"{\"ids\":[" + std::to_string(id) + "," + std::to_string(id) + "]}", Json::array({id, id}), true},
  };
  for (const auto& c : cases) {
    auto r = setup::handle_delete_devices(room.msg("delete_devices", c.payload));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(r->reply);
    auto p = room.pushes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].first, "deleted_devices");
    EXPECT_EQ(p[0].second["device_ids"], c.ids);
    EXPECT_EQ(p[0].second["session_timestamp"].is_null(), !c.stamped);
  }
  EXPECT_FALSE(room.state.get_device_list(room.user).contains(id));
}

// A list is read whole before anything is deleted. In [1,256] the 1 is the valve's own id, as the
// first device gets 1, yet the valve must survive because 256 does not fit.
TEST(SetupHandlers, UnreadableDeletionsChangeNothing) {
  Room room;
  const auto id = room.add_valve();
  const std::pair<Request, Handler> handlers[] = {{Request::DeleteDevices, setup::handle_delete_devices},
                                                  {Request::DeleteConnections, setup::handle_delete_connections},
                                                  {Request::DeleteContainers, setup::handle_delete_containers}};
  for (const char* bad : {R"({"ids":[1,256]})", R"({"ids":[-1]})", R"({"ids":[1.5]})", R"({"ids":"1"})", "{}"}) {
    for (const auto& [name, h] : handlers) {
      // Device ids are 8 bits wide, so 256 is out of range for them alone; the other two handlers
      // are not expected to refuse it.
      if (name != Request::DeleteDevices && std::string_view(bad).find("256") != std::string_view::npos) continue;
      auto r = h(room.msg(std::string(orv_events::request::to_str(name)), bad));
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().kind(), Error::Kind::Json);
    }
  }
  EXPECT_TRUE(room.state.get_device_list(room.user).contains(id));
  EXPECT_FALSE(room.state.get_session_timestamp(room.user));
  EXPECT_TRUE(room.pushes().empty());
}

// Deleting ids that do not exist succeeds, is announced and still stamps the session.
TEST(SetupHandlers, DeleteMissingConnectionsAndContainersStamps) {
  Room room;
  auto r = setup::handle_delete_connections(room.msg("delete_connections", R"({"ids":[5,6]})"));
  ASSERT_TRUE(r);
  // This is the largest unsigned 64-bit value. It must come back exactly, which a detour through a
  // double would not allow.
  auto r2 = setup::handle_delete_containers(room.msg("delete_containers", R"({"ids":[18446744073709551615]})"));
  ASSERT_TRUE(r2);
  auto p = room.pushes();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].first, "deleted_connections");
  EXPECT_EQ(p[0].second["connection_ids"], Json::array({5, 6}));
  EXPECT_FALSE(p[0].second["session_timestamp"].is_null());
  EXPECT_EQ(p[1].first, "deleted_containers");
  EXPECT_EQ(p[1].second["container_ids"][0].get<std::uint64_t>(), 18446744073709551615ULL);
}

// Ids start at 0 here, so two creates give 0 and then 1. The second push must hold connection 1
// without repeating connection 0.
TEST(ConnectionHandlers, EachCreateTakesTheLowestFreeIdAndPushesOnlyIt) {
  Room room;
  for (std::uint64_t expected : {0u, 1u}) {
    auto r = connections::handle_create_connection(room.msg("create_connections", kConnection));
    ASSERT_TRUE(r) << r.error().debug();
    auto p = room.pushes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].first, "created_connections");
    ASSERT_EQ(p[0].second["connections"].size(), 1u);
    EXPECT_TRUE(p[0].second["connections"].contains(std::to_string(expected)));
    // Unlike a deletion, a create leaves the session timestamp unset.
    EXPECT_TRUE(p[0].second["session_timestamp"].is_null());
  }
}

TEST(ConnectionHandlers, IncompletePayloadAddsNothing) {
  Room room;
  auto payload = *common::json::parse(kConnection);
  payload.erase("port_1_index");
  auto r = connections::handle_create_connection(room.msg("create_connections", common::json::dump(payload)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Json);
  EXPECT_EQ(room.state.get_connection_list(room.user).size(), 0u);
  EXPECT_TRUE(room.pushes().empty());
}

TEST(ContainerHandlers, UpdatesAndFailures) {
  Room room;
  // Added through the state, so the single push counted below comes from the handler.
  room.state.add_container(room.user, "T junction", 4, std::nullopt);
  auto ok = containers::handle_update_containers(room.msg("update_containers", R"({"containers":{}})"));
  ASSERT_TRUE(ok) << ok.error().debug();
  auto p = room.pushes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].first, "updated_containers");
  // The update named no container, yet the push lists container 4: it carries the current
  // containers, not just the changed ones.
  EXPECT_TRUE(p[0].second["containers"].contains("4"));

  for (const char* bad : {R"({"containers":[]})", R"({"containers":"x"})"}) {
    auto r = containers::handle_update_containers(room.msg("update_containers", bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "Invalid Container Update Data");
  }
  // A missing key fails while the payload is read and gives a Json error, whereas a present value
  // of the wrong shape gets the container error checked above.
  auto missing = containers::handle_update_containers(room.msg("update_containers", "{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Json);
  EXPECT_TRUE(room.pushes().empty());
}

}  // namespace setup_handlers_test
