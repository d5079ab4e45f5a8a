/*
 * Applies a container update to the user's setup and then sends the resulting containers to that
 * user in an UpdatedContainers message.
 */
#include "orv_app_lib/handlers/containers.hpp"

#include "common/json/json.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_events/request/messages.hpp"
#include "orv_events/response.hpp"
#include "orv_types/container/list.hpp"

namespace orv_app_lib::handlers::containers {

using orv_util::err;

HandlerResult handle_update_containers(HandlerMessage message) {
  auto req = common::json::from_value<orv_events::request::messages::AddContainerMessage>(message.request.payload);
  if (!req) return err(error::to_error(req.error()));
  auto setup = message.state.setup(message.user_id);
  // A refused update returns here, before anything is sent.
  if (auto r = setup.update_containers(req->containers); !r) return err(error::to_error(r.error()));
  // Read back from the setup after the update, so the message shows the stored state and not
  // merely what the request contained.
  orv_types::container::UpdatedContainersPayload payload{setup.containers()};
  ORV_TRY(send_websocket_tx_message(
      std::string(orv_events::response::to_str(orv_events::response::Response::UpdatedContainers)),
      common::json::to_string(payload), message.user_id, message.state.channels().sender));
  return HandlerResponse{};
}

}  // namespace orv_app_lib::handlers::containers
