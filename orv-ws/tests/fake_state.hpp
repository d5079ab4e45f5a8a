#pragma once
// A small application state for the channel's own mechanics: live records
// set by the test, the event broadcast, and handlers recorded or failing.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "orv_ws/server.hpp"

namespace orv_ws_test {

using common::types::user::UserId;

class FakeState : public orv_ws::server::StateLink {
 public:
  orv_events::events::GlobalChannels ch{1024};
  // Each "device_action" answers its room with ["get_device", its payload],
  // as a device's changed configuration is pushed.
  bool echo_actions = false;

  void set_live(const UserId& u, std::string text) {
    std::lock_guard lock(mu_);
    live_[u.debug()] = std::move(text);
  }
  std::vector<std::string> dispatched() const {
    std::lock_guard lock(mu_);
    return dispatched_;
  }
  // The payloads of the "device_action" requests handled, in order.
  std::vector<common::json::Json> actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }

  std::optional<orv_util::Result<std::string, std::string>> live_stream(const UserId& u) const override {
    std::lock_guard lock(mu_);
    auto it = live_.find(u.debug());
    if (it == live_.end()) return std::nullopt;
    return orv_util::Result<std::string, std::string>(it->second);
  }
  orv_events::events::GlobalChannels channels() const override { return ch.clone(); }
  // "clear_setup" fails, "device_action" succeeds, every other name has no handler.
  std::optional<orv_util::Status<std::string>> dispatch(orv_events::request::Request r,
                                                        orv_events::request::RequestMessage m,
                                                        const orv_ws::server::Origin& o,
                                                        const orv_app_lib::jobs::QueueHandle&) const override {
    using orv_events::request::Request;
    if (r != Request::ClearSetup && r != Request::DeviceAction && r != Request::RefreshDevices) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      dispatched_.push_back(m.request + "@" + o.user_id.to_string() + "/" + o.app_user_id.to_string());
      if (r == Request::DeviceAction) actions_.push_back(m.payload);
    }
    if (r == Request::ClearSetup) return orv_util::Status<std::string>(orv_util::err(std::string("Boom(\"x\")")));
    if (r == Request::DeviceAction && echo_actions) {
      std::string frame = "[\"get_device\",";
      frame += common::json::quote(common::json::dump(m.payload));
      frame += "]";
      if (auto sent = ch.send(orv_events::events::messages::TxWebSocketMessage{o.user_id, std::move(frame)}); !sent)
        return orv_util::Status<std::string>(orv_util::err(sent.error().debug()));
    }
    return orv_util::Status<std::string>{};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> live_;
  mutable std::vector<std::string> dispatched_;
  mutable std::vector<common::json::Json> actions_;
};

}  // namespace orv_ws_test
