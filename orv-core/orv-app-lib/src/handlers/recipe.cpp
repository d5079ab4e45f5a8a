/*
 * Controls a user's recipe and carries its prompts and inputs between the recipe process and the
 * user. Pause, emergency stop, kill and run go to the shared recipe control functions, with status
 * messages queued around most of those calls. Prompts and inputs live in the recipe state of the
 * user's setup: a set request stores one, a get request reads it, and a do request takes the
 * user's answer and resumes the recipe if the stored entry had asked for a pause.
 */
#include "orv_app_lib/handlers/recipe.hpp"

#include <vector>

#include "common/json/json.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/recipe.hpp"
#include "orv_devices/devices.hpp"
#include "orv_events/request/messages.hpp"
#include "orv_events/response.hpp"
#include "orv_events/response/messages.hpp"
#include "orv_types/recipe/json.hpp"

namespace orv_app_lib::handlers {

using orv_events::events::GlobalEvent;
using orv_events::response::Response;
using orv_events::response::ResponseMessage;
using orv_types::recipe::RecipeStatus;
using orv_types::recipe::RecipeStatusPayload;
using orv_util::err;
namespace msg = orv_events::request::messages;
namespace out = orv_events::response::messages;
namespace recipe_control = state::recipe;

namespace {

template <class T>
orv_util::Result<T, Error> read_payload(const HandlerMessage& message) {
  auto r = common::json::from_value<T>(message.request.payload);
  if (!r) return err(error::to_error(r.error()));
  return std::move(*r);
}

// Gives the send error as this library's Error, which lets handlers wrap the call in ORV_TRY and
// stop at the first failure.
orv_util::Status<Error> publish(const orv_events::events::GlobalChannels& channels, GlobalEvent event) {
  if (auto r = channels.send(std::move(event)); !r) return err(error::to_error(r.error()));
  return orv_util::Ok{};
}

// The response text [name, payload text] of a record.
template <class T>
orv_util::Result<std::string, Error> response_text(Response name, const T& record) {
  ResponseMessage m{name, common::json::to_value(record)};
  auto text = m.to_text();
  if (!text) return err(error::to_error(text.error()));
  return std::move(*text);
}

// A reply whose payload is already compact JSON text with sorted keys.
std::string reply_text(Response name, std::string_view payload) {
  return orv_events::response::frame_text(orv_events::response::to_str(name), payload);
}

orv_util::Status<Error> push_recipe_status(const HandlerMessage& message, const RecipeStatusPayload& payload) {
  return send_websocket_tx_message(std::string(orv_events::response::to_str(Response::RecipeStatus)),
                                   common::json::to_string(payload), message.user_id, message.state.channels().sender);
}

HandlerResponse acked(Request request) {
  HandlerResponse r;
  r.ack(request);
  return r;
}

}  // namespace

orv_util::Status<Error> handle_emit_recipe_status_to_tcp_client(const UserId& user_id, const Source& source,
                                                                const state::AppState& state, Request request) {
  // Only commands that came over a WebSocket are passed on to TCP. For another source this returns
  // Ok without sending, so a recipe process that pauses itself is not sent its own request back.
  if (!std::holds_alternative<WebSocketSource>(source)) return orv_util::Ok{};
  // The payload is the request's name as a JSON string, not a RecipeStatus value.
  ResponseMessage m{Response::RecipeStatus, common::json::Json(std::string(orv_events::request::to_str(request)))};
  auto text = m.to_text();
  if (!text) return err(error::to_error(text.error()));
  orv_events::events::messages::TxTcpSocketMessage tx;
  tx.user_id = user_id;
  tx.response = Response::RecipeStatus;
  tx.payload = std::move(*text);
  return publish(state.channels(), GlobalEvent(std::move(tx)));
}

HandlerResult handle_pause_recipe(HandlerMessage message) {
  // The recipe is paused before TCP clients hear of it, so an error from the message below is
  // returned with the pause already made.
  HandlerResponse r = recipe_control::pause_recipe(message.state, message.app_user_id, message.user_id);
  ORV_TRY(
      handle_emit_recipe_status_to_tcp_client(message.user_id, message.source, message.state, Request::PauseRecipe));
  r.ack(Request::PauseRecipe);
  return r;
}

HandlerResult handle_estop_recipe(HandlerMessage message) {
  const auto channels = message.state.channels();
  // Recipe control runs before the first stop event is queued, so a failed publish below returns
  // an error but does not undo it.
  HandlerResponse r = recipe_control::estop_recipe(message.state, message.app_user_id, message.user_id);
  const orv_events::events::messages::EstopMessage estop{message.user_id, std::nullopt};
  ORV_TRY(publish(channels, GlobalEvent(estop)));
  ORV_TRY(
      handle_emit_recipe_status_to_tcp_client(message.user_id, message.source, message.state, Request::EstopRecipe));
  // Stopped twice; the emergency state cached by the first stop is kept.
  ORV_TRY(publish(channels, GlobalEvent(estop)));
  return r;
}

HandlerResult handle_kill_recipe(HandlerMessage message) {
  return recipe_control::kill_recipe(message.state, message.app_user_id, message.user_id);
}

HandlerResult handle_run_recipe(HandlerMessage message) {
  const auto run = ORV_TRY(read_payload<msg::RunRecipeMessage>(message));
  const auto setup = message.state.setup(message.user_id);
  // Read before anything below can change it, because resume_recipe is told the status the recipe
  // had on entry.
  const RecipeStatus status = setup.recipe().get_status();
  if (status == RecipeStatus::Estopped) {
    auto devices = setup.devices();
    // A missing force counts as false. An emergency-stopped recipe then gets the confirmation
    // messages pushed and an empty response, and it is not resumed until a request arrives with
    // force set to true.
    if (!run.force.value_or(false)) {
      // The user confirms the emergency resume first.
      ORV_TRY(push_recipe_status(message, devices.get_eresume_messages()));
      return HandlerResponse{};
    }
    // Frames from the envelopes are gathered before the first is sent, so a routing error on a
    // later envelope returns with none of them sent. execute_eresume has already run by then.
    std::vector<common::interface::InterfaceMessage> frames;
    for (const auto& envelope : devices.execute_eresume(run.device_ids)) {
      auto routed = orv_devices::json_to_interface_message(envelope, devices);
      if (!routed) return err(error::to_error(routed.error()));
      // An envelope that yields no interface messages is skipped rather than treated as an error.
      if (*routed && (*routed)->first.messages) {
        for (auto& m : *(*routed)->first.messages) frames.push_back(std::move(m));
      }
    }
    const auto channels = message.state.channels();
    for (auto& m : frames) ORV_TRY(publish(channels, GlobalEvent::send_interface_data(std::move(m))));
    // The room gets the empty status payload only after the resume frames have been queued.
    ORV_TRY(push_recipe_status(message, RecipeStatusPayload{}));
  }
  // Both paths meet here: a forced resume after an emergency stop, and a run from any other
  // status.
  ORV_TRY(handle_emit_recipe_status_to_tcp_client(message.user_id, message.source, message.state, Request::RunRecipe));
  return recipe_control::resume_recipe(message.state, message.app_user_id, message.user_id, status);
}

HandlerResult handle_set_recipe_prompt(HandlerMessage message) {
  const auto set = ORV_TRY(read_payload<orv_types::recipe::SetRecipePromptMessage>(message));
  message.state.setup(message.user_id).recipe().set_prompt(set.prompt);
  return acked(Request::SetRecipePrompt);
}

HandlerResult handle_get_recipe_prompt(HandlerMessage message) {
  const auto prompt = message.state.setup(message.user_id).recipe().get_prompt();
  // With no prompt stored the response is left empty, without reply text.
  if (!prompt) return HandlerResponse{};
  HandlerResponse r;
  r.reply = ORV_TRY(
      response_text(Response::GetRecipePrompt, out::GetRecipePromptMessage{common::json::to_value(*prompt)}));
  return r;
}

HandlerResult handle_do_recipe_prompt(HandlerMessage message) {
  auto recipe = message.state.setup(message.user_id).recipe();
  const auto prompt = recipe.get_prompt();
  // Worked out before clear_prompt removes the prompt that the flag comes from. With no prompt
  // stored, resume is false and the request is still acknowledged.
  const bool resume = prompt && prompt->pause_recipe.value_or(false);
  recipe.clear_prompt();
  if (resume) recipe.resume_recipe();
  return acked(Request::DoRecipePrompt);
}

HandlerResult handle_set_recipe_input(HandlerMessage message) {
  const auto set = ORV_TRY(read_payload<orv_types::recipe::SetRecipeInputMessage>(message));
  message.state.setup(message.user_id).recipe().set_input(set.input);
  return acked(Request::SetRecipeInput);
}

HandlerResult handle_get_recipe_input(HandlerMessage message) {
  const auto input = message.state.setup(message.user_id).recipe().get_input();
  if (!input) return HandlerResponse{};
  // input_text supplies finished JSON, so the object around it is put together by hand. Its single
  // outer key keeps the sorted order that reply_text expects.
  HandlerResponse r;
  // As response_text writes it, the answer written from its text form.
  r.reply = reply_text(Response::GetRecipeInput, "{\"input\":" + orv_types::recipe::input_text(*input, true) + "}");
  return r;
}

HandlerResult handle_get_recipe_input_value(HandlerMessage message) {
  auto recipe = message.state.setup(message.user_id).recipe();
  // The text is taken before clear_input below discards the input it belongs to. With no value the
  // reply payload is {"value":null}.
  const auto value = recipe.get_input_value_text(true);
  HandlerResponse r;
  r.reply = reply_text(Response::GetRecipeInputValue, "{\"value\":" + value.value_or("null") + "}");
  recipe.clear_input();
  return r;
}

HandlerResult handle_do_recipe_input(HandlerMessage message) {
  const auto answer = ORV_TRY(read_payload<msg::DoRecipeInputMessage>(message));
  auto recipe = message.state.setup(message.user_id).recipe();
  const auto input = recipe.get_input();
  const bool resume = input && input->pause_recipe.value_or(false);
  // The answer is stored before the recipe resumes, so it is already there when the recipe asks
  // for it.
  recipe.set_input_value(answer.value);
  if (resume) recipe.resume_recipe();
  return acked(Request::DoRecipeInput);
}

}  // namespace orv_app_lib::handlers
