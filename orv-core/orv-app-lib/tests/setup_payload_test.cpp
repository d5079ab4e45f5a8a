/*
 * Checks the JSON form of the full setup response, written in the server's form and read back in
 * the client's, and of the reply to a model activation. Key names are compared as ordered lists,
 * so the order of writing is fixed along with the names. Parts that are not set must appear as
 * explicit nulls.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/setup/setup.hpp"
#include "orv_app_lib/web/setup.hpp"
#include "orv_devices/devices.hpp"

namespace setup_payload_test {

using common::json::Json;
using common::types::user::UserId;
namespace ws = orv_app_lib::web::setup;

namespace {

std::vector<std::string> keys(const Json& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(SetupPayload, ServerFormReadsBackAsClientMaps) {
  orv_devices::register_types();  // device kinds known to the reader
  orv_app_lib::setup::Setup live;
  ASSERT_TRUE(live.add_sim_device("pinch_valve", UserId::user(3), false));
  ASSERT_TRUE(live.add_container("T junction", 5, std::nullopt));

  // Connections are left unset on purpose: they are written as null and must read back as an empty
  // map.
  ws::ServerSetupResponse server;
  server.devices = live.devices();
  server.containers = live.containers();
  server.session_timestamp = 42;
  server.session = ws::OrvSession{};
  const Json written = common::json::to_value(server);
  EXPECT_EQ(keys(written),
            (std::vector<std::string>{"setup_loading", "session_timestamp", "action_queue_error", "devices",
                                      "containers", "connections", "recipe", "pid", "logged_in", "session"}));
  EXPECT_TRUE(written["connections"].is_null());
  EXPECT_TRUE(written["pid"].is_null());

  auto client = common::json::from_value<ws::ClientSetupResponse>(written);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->session_timestamp, 42);
  // The conversion consumes the client response, so its timestamp has to be checked before this
  // step.
  const auto map = ws::to_setup_hash_map(std::move(*client));
  ASSERT_EQ(map.devices.size(), 1u);
  // Device ids start at 1, while the container keeps the 5 it was added with.
  EXPECT_EQ(map.devices.begin()->first, 1);
  ASSERT_EQ(map.containers.size(), 1u);
  EXPECT_EQ(map.containers.begin()->first, 5u);
  EXPECT_TRUE(map.connections.empty());
}

TEST(SetupPayload, ActivationReplyKeysAndAbsentParts) {
  orv_entity::setup::Model row;
  row.id = 7;
  row.name = "flow";
  ws::ActivateModelResponsePayload p;
  p.model = orv_entity::ActivatableModel(row);
  p.recipe = orv_types::recipe::RecipeStatusData{orv_types::recipe::RecipeStatus::Paused, true};
  p.mode = common::types::mode::Mode::Lab;
  // The first entry of a Link is the lab device and the second the simulated one, so 9 must come
  // out under lab_device.
  p.device_links = ws::DeviceLinks{{ws::Link{{9, "lab pump", "peristaltic_pump"}, {2, "pump", "peristaltic_pump"}}}};

  const Json v = common::json::to_value(p);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"model", "lab", "device_links", "recipe", "mode"}));
  EXPECT_EQ(v["model"]["id"], 7);
  EXPECT_EQ(v["model"]["name"], "flow");
  EXPECT_EQ(keys(v["model"]).front(), "id");
  EXPECT_TRUE(v["lab"].is_null());
  EXPECT_EQ(v["device_links"][0]["lab_device"]["device_id"], 9);
  EXPECT_EQ(v["recipe"], Json::parse(R"({"status":"paused","active":true})"));
  EXPECT_EQ(v["mode"], "lab");

  // A default payload has null parts, but its mode is written as sim and not as null.
  const Json empty = common::json::to_value(ws::ActivateModelResponsePayload{});
  EXPECT_TRUE(empty["model"].is_null() && empty["device_links"].is_null() && empty["recipe"].is_null());
  EXPECT_EQ(empty["mode"], "sim");
}

}  // namespace setup_payload_test
