#pragma once
// Which transport serves which request, and the session handler serving it.
//
//   if (auto h = handler_for(Transport::RecipeSocket, Request::GetSetup)) reply = h(std::move(message));

#include <cstdint>
#include <memory>

#include "orv_app_lib/handlers/frame.hpp"
#include "orv_events/request.hpp"

namespace orv_app_lib::handlers {

enum class Transport : std::uint8_t { WebSocket, RecipeSocket };

// Whether a client of `transport` may send `request` (the others are answered
// as the transport answers a name it does not serve).
bool serves(Transport transport, Request request);

// The session handler of a request `transport` serves; nullptr for a request
// it does not serve and for one it serves itself ("join" and "list_rooms"
// over the WebSocket, "add_device" over the recipe socket).
Handler handler_for(Transport transport, Request request);

// A request that starts or resumes work the audit trail records (resuming a
// recipe; a recipe process taking over its slot) is refused while the
// queue's backlog of events waiting for the storage is full: the error
// Generic("audit trail full: storage unavailable"). Stops (pause, emergency
// stop, kill) and every other request are served; no queue admits all.
orv_util::Status<Error> admit(Request request, const std::shared_ptr<jobs::Queue>& queue);

}  // namespace orv_app_lib::handlers
