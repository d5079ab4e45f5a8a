/*
 * Lets a test call a handler without running a server. Fixture holds a fresh application state and
 * a listener on its channels; message() wraps a payload as if a user had sent it, and events()
 * returns what the handler published. Devices a handler needs are added to the user's list
 * beforehand with add_device().
 */
#pragma once
// A small application state with an event listener for handler tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/handlers/frame.hpp"
#include "orv_devices/devices.hpp"
#include "orv_events/response.hpp"

namespace handlers_test {

using common::json::Json;
using orv_app_lib::handlers::HandlerMessage;
using orv_events::events::GlobalEvent;
using UserId = common::types::user::UserId;

inline Json J(const char* text) { return Json::parse(text); }

struct Fixture {
  orv_app_lib::state::AppState state{64, common::system::SystemSettings::default_settings()};
  // Initialised from state, so it must stay declared after it.
  orv_events::events::GlobalChannels listener = state.channels();

  HandlerMessage message(const char* name, Json payload, UserId user = UserId::user(1),
                         orv_app_lib::handlers::Source source = orv_app_lib::handlers::WebSocketSource{}) {
    return HandlerMessage{user, user, orv_events::request::RequestMessage{name, std::move(payload)}, state, source};
  }

  // Every event published since the last call.
  std::vector<GlobalEvent> events() {
    std::vector<GlobalEvent> out;
    // Any status other than Ok ends the loop, so an empty queue gives an empty vector.
    for (auto r = listener.receiver.try_recv(); r.status == orv_events::broadcast::RecvStatus::Ok;
         r = listener.receiver.try_recv())
      out.push_back(*r.value);
    return out;
  }

  // Adds a device of `kind` with `channels` channels to the user's list.
  std::uint8_t add_device(UserId user, common::device::kinds::Type kind, std::size_t channels,
                          common::interface::Interface interface, std::optional<std::uint8_t> id = std::nullopt) {
    orv_events::events::messages::AddDeviceMessage m;
    m.user_id = user;
    m.device_id = id;
    m.mapping = {kind, channels, 0};
    m.interface = interface;
    auto r = state.setup(user).add_device(m);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    // A failure is recorded without stopping the test, and the caller then gets 0 as the id.
    return r ? *r : 0;
  }
};

inline orv_events::events::SocketAddress tcp_client() { return {.bytes = {127, 0, 0, 1}, .port = 40001}; }

}  // namespace handlers_test
