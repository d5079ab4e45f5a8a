/*
 * Builds the two errors that carry an object instead of a reason, and puts errors into words. The
 * factories set the kind together with the optional member that belongs to it, and text() and
 * debug() switch on that kind to decide which member to read. A member left empty prints as
 * nothing.
 */
#include "orv_events/error.hpp"

#include "orv_events/events.hpp"

namespace orv_events::error {

Error Error::channel_send(std::shared_ptr<const events::GlobalEvent> event) {
  Error e(Kind::ChannelSend, {});
  e.event_ = std::move(event);
  return e;
}

Error Error::json(common::json::Error j) {
  Error e(Kind::Json, {});
  e.json_ = std::move(j);
  return e;
}

std::string Error::text() const {
  switch (kind_) {
    // The reason is left out, so two invalid actions with different reasons read alike here;
    // debug() shows it.
    case Kind::InvalidAction: return "Invalid Action";
    case Kind::InvalidMessage: return "Invalid Message";
    case Kind::InvalidResponse: return "Invalid Response";
    case Kind::InvalidWebSocketPayload: return "Invalid WebSocket Payload";
    case Kind::ChannelSend: return "channel closed";
    case Kind::Json: return json_ ? json_->text() : std::string();
  }
  return {};
}

std::string Error::debug() const {
  auto quoted = [](const std::string& s) { return common::json::quote(s); };
  switch (kind_) {
    case Kind::InvalidAction: return "InvalidAction(" + quoted(reason_) + ")";
    case Kind::InvalidMessage: return "InvalidMessage(" + quoted(reason_) + ")";
    case Kind::InvalidResponse: return "InvalidResponse(" + quoted(reason_) + ")";
    case Kind::InvalidWebSocketPayload: return "InvalidWebSocketPayload";
    case Kind::ChannelSend: return "ChannelSend(SendError(" + (event_ ? event_->debug() : std::string()) + "))";
    case Kind::Json: return "Json(" + (json_ ? quoted(json_->text()) : std::string()) + ")";
  }
  return {};
}

}  // namespace orv_events::error
