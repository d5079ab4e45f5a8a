/*
 * Maps requests to their wire names and back, and reads and writes the array that carries a
 * request. from_text parses twice, because the payload arrives as JSON text inside a JSON string.
 * It leaves the name as plain text, so an unknown name passes here and is found out by from_str.
 */
#include "orv_events/request.hpp"

#include <array>

namespace orv_events::request {

namespace {
// The position equals the Request value: to_str indexes the table and from_str casts the matching
// index back. Surplus names fail to compile, but too few would leave empty entries at the end.
constexpr std::array<std::string_view, kRequestCount> kNames = {
    "add_device",
    "clear_device_recordables",
    "clear_setup",
    "clear_user_recordables",
    "connect",
    "create_connections",
    "create_containers",
    "create_insert",
    "create_pid_controllers",
    "delete_connection",
    "delete_connections",
    "delete_containers",
    "delete_devices",
    "delete_inserts",
    "delete_pid_controllers",
    "device_action",
    "disconnect",
    "do_recipe_input",
    "do_recipe_prompt",
    "estop_recipe",
    "get_connections",
    "get_device",
    "get_device_live",
    "get_devices_inserts",
    "get_recipe_input",
    "get_recipe_input_value",
    "get_recipe_is_active",
    "get_recipe_prompt",
    "get_recipe_status",
    "get_recipe_stdout",
    "get_setup",
    "get_setup_is_loading",
    "get_stored_user_params",
    "join",
    "kill_recipe",
    "leave",
    "list_rooms",
    "missing_lab_device",
    "none",
    "pause_recipe",
    "refresh_devices",
    "refresh_setup",
    "register_process",
    "reset_action_queue",
    "run_recipe",
    "set_recipe_input",
    "set_recipe_prompt",
    "update_connections",
    "update_containers",
    "update_insert",
    "update_pid_controllers",
    "update_process",
    "update_sandbox_data",
    "update_user_params",
    "update_user_recordables",
};
}  // namespace

std::string_view to_str(Request r) { return kNames[static_cast<std::size_t>(r)]; }

orv_util::Result<Request, error::Error> from_str(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<Request>(i);
  if (text == "missing_lab_deivce") return Request::MissingLabDevice;  // a misspelling clients send
  return orv_util::err(error::Error::invalid_action(std::string(text)));
}

// Runs on rvalues, since name and payload are moved into the array and the message is spent.
orv_util::Result<std::string, error::Error> RequestMessage::to_string() && {
  common::json::Json out = common::json::Json::array();
  out.push_back(std::move(request));
  out.push_back(std::move(payload));
  return common::json::dump(out);
}

orv_util::Result<RequestMessage, error::Error> RequestMessage::from_text(std::string_view text) {
  auto parts = common::json::from_str<std::vector<std::string>>(text);
  if (!parts) return orv_util::err(error::Error::invalid_action(parts.error().text()));
  // Checked before the elements are read; elements after the second are ignored.
  if (parts->size() < 2) return orv_util::err(error::Error::invalid_action("expected two elements"));
  // From ["join","{\"id\":1}"] the second string is {"id":1}, and parsing it gives the payload
  // object.
  auto payload = common::json::parse((*parts)[1]);
  if (!payload) return orv_util::err(error::Error::invalid_action(payload.error().text()));
  RequestMessage m;
  m.request = std::move((*parts)[0]);
  m.payload = std::move(payload).value();
  return m;
}

}  // namespace orv_events::request
