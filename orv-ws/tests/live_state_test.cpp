// The channel over the real application state and its handlers.
#include <chrono>
#include <thread>

#include "common/system/system_settings.hpp"
#include "orv_test/full_queue.hpp"
#include "orv_app_lib/state/state.hpp"
#include "ws_fixture.hpp"

namespace orv_ws_test::live_state_test {
namespace {

json payload_of(const json& event) {
  return json::parse(json::parse(event["data"].get<std::string>())[1].get<std::string>());
}

TEST_F(WsFixture, JoinedUserSeesItsLiveStateAndHandlerEffects) {
  orv_app_lib::state::AppState state(4096, common::system::SystemSettings::default_settings());
  auto id = state.setup(UserId::user(5)).add_sim_device("temperature_probe", UserId::user(5), false);
  ASSERT_TRUE(id.has_value());
  const std::string dev = std::to_string(*id);
  start(orv_ws::server::state_link(state));
  account(5);

  auto r = run(cookie(5), 1200,
               json::array({{{"at", 0}, {"send", join("5", "5")}},
                            {{"at", 500}, {"send", json::array({"delete_devices", {{"ids", {*id}}}}).dump()}},
                            {{"at", 500}, {"send", R"(["delete_devices","not ids"])"}}}));
  auto joins = r.frames("joined");
  auto pushes = r.frames("setup_refreshed");
  ASSERT_EQ(joins.size(), 2u);
  ASSERT_GE(pushes.size(), 8u);
  // At once, not on the next 100 ms tick; the margin is for a loaded machine.
  EXPECT_LT(pushes[0]["t"].get<int>() - joins[1]["t"].get<int>(), 80);

  auto first = payload_of(pushes[0]);
  EXPECT_TRUE(first["devices"].contains(dev)) << first.dump();
  EXPECT_TRUE(first["session_timestamp"].is_null());
  auto last = payload_of(pushes.back());
  EXPECT_FALSE(last["devices"].contains(dev)) << last.dump();
  EXPECT_TRUE(last["session_timestamp"].is_number_integer());

  auto deleted = r.frames("deleted_devices");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(payload_of(deleted[0])["device_ids"], json::array({*id}));
  EXPECT_EQ(r.frames("error").size(), 1u);
}

// While the audit trail's backlog is full, resuming a recipe is refused
// with the error the session sends as "error", before the handler runs;
// pausing and stopping are served.
TEST(LiveStateLink, AFullAuditTrailRefusesARun) {
  orv_app_lib::state::AppState state(4096, common::system::SystemSettings::default_settings());
  auto queue = orv_test::full_audit_queue();
  ASSERT_FALSE(queue->admits());
  auto link = orv_ws::server::state_link(state);
  const orv_ws::server::Origin origin{UserId::user(5), UserId::user(5)};
  orv_events::request::RequestMessage run;
  run.request = "run_recipe";
  run.payload = common::json::Json::object();
  auto refused = link->dispatch(orv_events::request::Request::RunRecipe, run, origin, queue);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), "Generic(\"audit trail full: storage unavailable\")");
  auto stop = run;
  stop.request = "estop_recipe";
  auto served = link->dispatch(orv_events::request::Request::EstopRecipe, stop, origin, queue);
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served) << served->error();
  queue->stop(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace orv_ws_test::live_state_test
