/*
 * Checks which request names each of the two transports serves, and with what, against a
 * hand-written table. The single test walks the request values from 0 up to kRequestCount, looks
 * each name up in expected(), and compares the results of serves() and handler_for() with the two
 * answers in the row. A name missing from the table is expected to be refused by both transports,
 * so a new request fails here once a transport serves it without a row. A closing count catches
 * table keys that match no request.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "orv_app_lib/handlers/connections.hpp"
#include "orv_app_lib/handlers/containers.hpp"
#include "orv_app_lib/handlers/devices.hpp"
#include "orv_app_lib/handlers/params.hpp"
#include "orv_app_lib/handlers/pid.hpp"
#include "orv_app_lib/handlers/process.hpp"
#include "orv_app_lib/handlers/recipe.hpp"
#include "orv_app_lib/handlers/setup.hpp"
#include "orv_app_lib/handlers/transports.hpp"

namespace handler_transports_test {

using namespace orv_app_lib::handlers;

namespace {

// What a transport does with a request name: serves it with a handler, serves
// it itself, or does not serve it.
struct Answer {
  bool served = false;
  Handler handler = nullptr;
};
// Value initialisation leaves served false and the handler null. A default Row holds two such
// answers, which is what lets Row{} stand for a name that neither transport serves.
constexpr Answer kNot{};
// Served, yet with a null handler: for join over the websocket, serves() has to return true while
// handler_for() returns nullptr.
constexpr Answer kItself{true, nullptr};
constexpr Answer by(Handler h) { return {true, h}; }

struct Row {
  Answer websocket;
  Answer recipe_socket;
};

// Every name either transport serves; all others are served by neither.
const std::map<std::string, Row, std::less<>>& expected() {
  // Built once, on the first call, and returned by reference, so the iterators from find() and
  // end() in the test belong to the same map. std::less<> lets find() take a string-like key
  // without a std::string being made first.
  static const std::map<std::string, Row, std::less<>> rows = {
      {"add_device", {kNot, kItself}},
      {"clear_device_recordables", {by(devices::handle_clear_device_recordable), kNot}},
      {"clear_setup", {by(setup::handle_clear_setup), by(setup::handle_clear_setup)}},
      {"clear_user_recordables", {kNot, by(params::handle_clear_stored_user_params)}},
      {"create_connections", {by(connections::handle_create_connection), kNot}},
      {"create_pid_controllers", {by(pid::handle_create_pid_controllers), by(pid::handle_create_pid_controllers)}},
      {"delete_connections", {by(setup::handle_delete_connections), kNot}},
      {"delete_containers", {by(setup::handle_delete_containers), kNot}},
      {"delete_devices", {by(setup::handle_delete_devices), kNot}},
      {"delete_pid_controllers", {by(pid::handle_remove_pid_controllers), by(pid::handle_remove_pid_controllers)}},
      {"device_action", {by(devices::handle_device_action), by(devices::handle_device_action)}},
      {"do_recipe_input", {by(handle_do_recipe_input), kNot}},
      {"do_recipe_prompt", {by(handle_do_recipe_prompt), kNot}},
      {"estop_recipe", {by(handle_estop_recipe), kNot}},
      {"get_device", {kNot, by(devices::handle_get_device)}},
      {"get_device_live", {kNot, by(devices::handle_get_device_live)}},
      {"get_recipe_input", {kNot, by(handle_get_recipe_input)}},
      {"get_recipe_input_value", {kNot, by(handle_get_recipe_input_value)}},
      {"get_recipe_prompt", {kNot, by(handle_get_recipe_prompt)}},
      {"get_setup", {kNot, by(setup::handle_get_setup)}},
      {"join", {kItself, kNot}},
      {"kill_recipe", {by(handle_kill_recipe), kNot}},
      {"list_rooms", {kItself, kNot}},
      {"pause_recipe", {by(handle_pause_recipe), by(handle_pause_recipe)}},
      {"refresh_devices", {by(devices::handle_refresh_devices), kNot}},
      {"register_process", {kNot, by(handle_register_process)}},
      {"run_recipe", {by(handle_run_recipe), kNot}},
      {"set_recipe_input", {kNot, by(handle_set_recipe_input)}},
      {"set_recipe_prompt", {kNot, by(handle_set_recipe_prompt)}},
      {"update_containers", {by(containers::handle_update_containers), kNot}},
      {"update_pid_controllers", {by(pid::handle_update_pid_controllers), by(pid::handle_update_pid_controllers)}},
      {"update_process", {kNot, by(handle_update_process_status)}},
      {"update_user_params", {by(params::handle_update_user_params), by(params::handle_update_user_params)}},
      {"update_user_recordables", {kNot, by(params::handle_update_stored_user_params)}},
  };
  return rows;
}

}  // namespace

TEST(Transports, EveryRequestNameGetsEachTransportsAnswer) {
  std::size_t listed = 0;
  for (std::size_t i = 0; i < orv_events::request::kRequestCount; ++i) {
    // The cast relies on the request values running without gaps from 0 to kRequestCount - 1.
    const auto request = static_cast<Request>(i);
    const auto name = orv_events::request::to_str(request);
    const auto it = expected().find(name);
    const Row row = it == expected().end() ? Row{} : it->second;
    // The comparison adds 1 when the name has a row and 0 otherwise.
    listed += it != expected().end();
    for (const auto& [transport, want] :
         {std::pair{Transport::WebSocket, row.websocket}, std::pair{Transport::RecipeSocket, row.recipe_socket}}) {
      const auto over = transport == Transport::WebSocket ? "websocket" : "recipe socket";
      EXPECT_EQ(serves(transport, request), want.served) << name << " over the " << over;
      // Comparing the pointer too catches a name that is served but routed to the wrong handler.
      EXPECT_EQ(handler_for(transport, request), want.handler) << name << " over the " << over;
    }
  }
  // A misspelt key is never reached by the loop, which leaves listed below the table size.
  EXPECT_EQ(listed, expected().size()) << "a listed name is no request name";
}

}  // namespace handler_transports_test
