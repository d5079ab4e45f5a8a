/*
 * Connects the WebSocket server to the application state by implementing the three StateLink calls
 * on top of it. A dispatched request passes handler lookup, admission and the handler itself, and
 * its log events then go to the job queue. Errors leave as debug text, so the server doesn't
 * depend on the application's error types.
 */
#include <spdlog/spdlog.h>

#include "dispatch.hpp"
#include "orv_app_lib/handlers/frame.hpp"
#include "orv_app_lib/handlers/transports.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_util/log.hpp"
#include "orv_ws/server.hpp"

ORV_LOG_TARGET("orv_ws::session");

namespace orv_ws::server {

namespace {

class AppStateLink final : public StateLink {
 public:
  explicit AppStateLink(orv_app_lib::state::AppState state) : state_(std::move(state)) {}

  std::optional<orv_util::Result<std::string, std::string>> live_stream(const UserId& user) const override {
    // Looked up, never created, by a room.
    auto found = state_.find_user_state(user);
    if (!found) return std::nullopt;
    auto text = found->to_live_stream();
    // The error is wrapped by hand because the return type has two levels: an empty optional means
    // there is no live state, while a Result holding an error means the state exists but couldn't
    // be rendered.
    if (!text) return orv_util::Result<std::string, std::string>(orv_util::err(text.error().debug()));
    return orv_util::Result<std::string, std::string>(std::move(*text));
  }

  orv_events::events::GlobalChannels channels() const override { return state_.channels(); }

  std::optional<orv_util::Status<std::string>> dispatch(orv_events::request::Request request,
                                                        orv_events::request::RequestMessage message,
                                                        const Origin& origin,
                                                        const orv_app_lib::jobs::QueueHandle& queue) const override {
    auto handler = session::handler_for(request);
    // An unserved request is reported as nullopt before admission is asked, so callers can tell it
    // from a refusal.
    if (!handler) return std::nullopt;
    // Admission has to come before the handler, since a refused request must have no effect.
    if (auto admitted = orv_app_lib::handlers::admit(request, queue); !admitted)
      return orv_util::Status<std::string>(orv_util::err(admitted.error().debug()));
    orv_app_lib::handlers::HandlerMessage m{origin.user_id, origin.app_user_id, std::move(message), state_,
                                            orv_app_lib::handlers::WebSocketSource{}};
    auto r = handler(std::move(m));
    if (!r) return orv_util::Status<std::string>(orv_util::err(r.error().debug()));
    // The handler has already done its work, so a failure to queue its events is only logged and
    // the request still counts as successful.
    if (auto q = r->queue_log_events(queue); !q) {
      ORV_LOG->error("Error queueing events: {}", q.error().debug());
    }
    return orv_util::Status<std::string>{};
  }

 private:
  orv_app_lib::state::AppState state_;
};

}  // namespace

std::shared_ptr<const StateLink> state_link(const orv_app_lib::state::AppState& state) {
  return std::make_shared<AppStateLink>(state);
}

Server& Server::register_state(const orv_app_lib::state::AppState& state) { return register_state(state_link(state)); }

}  // namespace orv_ws::server
