/*
 * Runs the handlers that create, update and remove PID controllers against a state with two
 * simulated devices, then checks the result, the published events and the controller list. A
 * browser message is acknowledged through the returned reply, while one from a TCP source gets its
 * answer as a second event after the room push. Events pile up in the fixture's listener until
 * drained, so a test empties it between steps to count each step alone.
 */
#include <gtest/gtest.h>

#include "handlers_support.hpp"
#include "orv_app_lib/handlers/pid.hpp"

namespace handlers_pid_test {

using namespace handlers_test;
using namespace orv_app_lib::handlers::pid;
using common::device::kinds::Type;
using common::interface::Interface;
using orv_events::events::messages::TxTcpSocketMessage;
using orv_events::events::messages::TxWebSocketMessage;

namespace {

// Device ids 1 and 2 are the ones the two devices of PidFixture are expected to get, in the order
// they are added. Changing that order or adding a device before them breaks this payload.
const char* kCreate =
    R"({"controllers":[{"name":"loop","input":{"kind":1,"units":0,"device_id":1,"index":0},
                        "output":{"kind":9,"units":0,"device_id":2,"index":0},"pid":{"setpoint":2.5}}]})";

// The payload text of a room push "[name, payload]".
Json pushed(const GlobalEvent& e, const char* name) {
  const auto* tx = e.get<TxWebSocketMessage>();
  EXPECT_TRUE(tx);
  // ASSERT macros can't be used in a function that returns a value, so a wrong event type is
  // recorded by the EXPECT above and a null Json is returned instead of dereferencing null.
  if (!tx) return {};
  auto frame = J(tx->payload.c_str());
  EXPECT_EQ(frame[0], name);
  // The second element is itself JSON text, so it takes a second parse to reach the object.
  return J(frame[1].get<std::string>().c_str());
}

// The devices belong to user 1, the default sender of message(). The tests count events without
// draining first, so adding a device must publish nothing to the listener.
struct PidFixture : Fixture {
  PidFixture() {
    add_device(UserId::user(1), Type::PhProbe, 1, Interface::Sim);
    add_device(UserId::user(1), Type::PinchValve, 1, Interface::Sim);
  }
};

}  // namespace

TEST(PidHandlers, CreateFromTheBrowserPushesAndAcks) {
  PidFixture f;
  auto r = handle_create_pid_controllers(f.message("create_pid_controllers", J(kCreate)));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->reply, R"(["created_pid_controllers","ack"])");
  EXPECT_TRUE(r->log_events.empty());
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  auto payload = pushed(events[0], "created_pid_controllers");
  // Controllers are keyed by their id as text, and the first one in a fresh list gets "0".
  ASSERT_TRUE(payload["controllers"].contains("0"));
  EXPECT_EQ(f.state.get_pid_controller_list(UserId::user(1)).size(), 1u);
}

TEST(PidHandlers, CreateFromARecipeProcessAlsoAnswersItsConnection) {
  PidFixture f;
  auto r = handle_create_pid_controllers(
      f.message("create_pid_controllers", J(kCreate), UserId::user(1), orv_app_lib::handlers::TcpSource{tcp_client()}));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(r->reply);
  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  const auto room = events[0].get<TxWebSocketMessage>();
  const auto* tcp = events[1].get<TxTcpSocketMessage>();
  ASSERT_TRUE(room && tcp);
  EXPECT_EQ(tcp->client_address, tcp_client());
  EXPECT_EQ(tcp->user_id, UserId::user(1));
  EXPECT_EQ(tcp->response, orv_events::response::Response::CreatedPidControllers);
  // The same payload, quoted once more.
  auto frame = J(tcp->payload.c_str());
  EXPECT_EQ(frame[0], "created_pid_controllers");
  // Parsing the frame strips one layer of quoting and the inner J a second, leaving plain text.
  // The room payload is parsed and dumped again, so the two must agree in key order and spacing
  // too.
  EXPECT_EQ(J(frame[1].get<std::string>().c_str()).get<std::string>(),
            pushed(events[0], "created_pid_controllers").dump());
}

TEST(PidHandlers, FailuresPushNothing) {
  PidFixture f;
  // Device 9 was never added, so the first payload parses but fails on the lookup with a Common
  // error. The other two have the wrong shape and fail as Json.
  struct Case {
    const char* payload;
    orv_app_lib::error::Error::Kind kind;
  } cases[] = {
      {R"({"controllers":[{"input":{"kind":1,"units":0,"device_id":9,"index":0},
                           "output":{"kind":9,"units":0,"device_id":2,"index":0},"pid":{}}]})",
       orv_app_lib::error::Error::Kind::Common},
      {R"({"controllers":5})", orv_app_lib::error::Error::Kind::Json},
      {"[]", orv_app_lib::error::Error::Kind::Json},
  };
  for (const auto& c : cases) {
    auto r = handle_create_pid_controllers(f.message("create_pid_controllers", J(c.payload)));
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
  }
  auto missing = handle_create_pid_controllers(f.message("create_pid_controllers", J(cases[0].payload)));
  EXPECT_NE(missing.error().display().find("missing input device"), std::string::npos) << missing.error().display();
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(f.state.get_pid_controller_list(UserId::user(1)).size(), 0u);
}

TEST(PidHandlers, UpdateAndDelete) {
  PidFixture f;
  ASSERT_TRUE(handle_create_pid_controllers(f.message("create_pid_controllers", J(kCreate))));
  ASSERT_TRUE(handle_create_pid_controllers(f.message("create_pid_controllers", J(kCreate))));
  // Drops the pushes of the two creations so the counts below start from zero.
  f.events();

  // No controller has id 40, yet the update succeeds, acknowledges and pushes an empty set rather
  // than an error.
  auto none = handle_update_pid_controllers(
      f.message("update_pid_controllers", J(R"({"controllers":[{"id":40,"pid":{}}]})")));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reply, R"(["updated_pid_controllers","ack"])");
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(pushed(events[0], "updated_pid_controllers").dump(), R"({"controllers":{}})");

  const auto first = f.state.get_pid_controller_list(UserId::user(1)).ids().at(0);
  auto one = handle_update_pid_controllers(
      f.message("update_pid_controllers",
                J((R"({"controllers":[{"id":)" + std::to_string(first) + R"(,"pid":{"setpoint":9.0}}]})").c_str())));
  ASSERT_TRUE(one);
  events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(pushed(events[0], "updated_pid_controllers")["controllers"].contains(std::to_string(first)));

  // The ids are taken before the removal because the list is empty afterwards. Both sides are
  // sorted since their order is not part of the check, and the emptiness check keeps two empty
  // lists from passing as a match.
  auto before = f.state.get_pid_controller_list(UserId::user(1)).ids();
  std::sort(before.begin(), before.end());
  ASSERT_FALSE(before.empty());
  auto all = handle_remove_pid_controllers(f.message("delete_pid_controllers", J(R"({"all":true})")));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->reply, R"(["deleted_pid_controllers","ack"])");
  events = f.events();
  ASSERT_EQ(events.size(), 1u);
  auto ids = pushed(events[0], "deleted_pid_controllers")["ids"];
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, Json(before));
  EXPECT_EQ(f.state.get_pid_controller_list(UserId::user(1)).size(), 0u);
}

}  // namespace handlers_pid_test
