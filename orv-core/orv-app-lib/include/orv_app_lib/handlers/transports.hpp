#pragma once
// Which transport serves which request, and the session handler serving it.
//
//   if (auto h = handler_for(Transport::RecipeSocket, Request::GetSetup)) reply = h(std::move(message));

#include <cstdint>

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

}  // namespace orv_app_lib::handlers
