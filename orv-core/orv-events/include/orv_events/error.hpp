#pragma once
// Errors of the event package: bad client messages, a send without receiver,
// JSON failures.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json/error.hpp"

namespace orv_events::events {
class GlobalEvent;
}

namespace orv_events::error {

class Error {
 public:
  enum class Kind { InvalidAction, InvalidMessage, InvalidResponse, InvalidWebSocketPayload, ChannelSend, Json };

  static Error invalid_action(std::string reason) { return Error(Kind::InvalidAction, std::move(reason)); }
  static Error invalid_message(std::string reason) { return Error(Kind::InvalidMessage, std::move(reason)); }
  static Error invalid_response(std::string reason) { return Error(Kind::InvalidResponse, std::move(reason)); }
  static Error invalid_websocket_payload() { return Error(Kind::InvalidWebSocketPayload, {}); }
  static Error channel_send(std::shared_ptr<const events::GlobalEvent> event);
  static Error json(common::json::Error e);

  Kind kind() const { return kind_; }
  // The carried reason of the three Invalid* kinds.
  const std::string& reason() const { return reason_; }
  // The event that could not be sent (ChannelSend).
  const std::shared_ptr<const events::GlobalEvent>& event() const { return event_; }
  // The JSON error (Json).
  const std::optional<common::json::Error>& json_error() const { return json_; }

  // "Invalid Action", ..., "channel closed", or the JSON error's text.
  std::string text() const;
  // Kind name with its payload in parentheses.
  std::string debug() const;
  // The JSON error for Json; none otherwise.
  std::optional<common::json::Error> cause() const { return kind_ == Kind::Json ? json_ : std::nullopt; }

 private:
  Error(Kind k, std::string r) : kind_(k), reason_(std::move(r)) {}
  Kind kind_;
  std::string reason_;
  std::shared_ptr<const events::GlobalEvent> event_;
  std::optional<common::json::Error> json_;
};

}  // namespace orv_events::error
