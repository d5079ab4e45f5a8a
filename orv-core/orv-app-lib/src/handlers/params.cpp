/*
 * Serves requests that change a user's parameters, live or stored. Each handler decodes the JSON
 * payload first and returns an error before touching anything if that fails. Live parameters are
 * changed directly in the state and then announced over TCP, while updates and clears of stored
 * ones are only queued as events here.
 */
#include "orv_app_lib/handlers/params.hpp"

#include <spdlog/spdlog.h>

#include "orv_app_lib/error_from.hpp"
#include "orv_events/request/messages.hpp"
#include "orv_events/response.hpp"
#include "orv_util/log.hpp"
#include "orv_util/time.hpp"

ORV_LOG_TARGET("orv_app_lib::handlers::params");

namespace orv_app_lib::handlers::params {

using common::json::Json;
using orv_events::response::Response;
using orv_events::response::ResponseMessage;
namespace events = orv_events::events;
namespace msgs = orv_events::request::messages;

namespace {

// Turns a decoding failure into this library's Error, so a handler can return it as it is.
template <class T>
orv_util::Result<T, Error> read_payload(const HandlerMessage& message) {
  auto r = common::json::from_value<T>(message.request.payload);
  if (!r) return orv_util::err(error::to_error(r.error()));
  return std::move(r).value();
}

// Tells the user's room what was cleared; a failure is only logged.
void push_cleared(const UserId& user_id, const msgs::ClearStoredUserParamsMessage& payload,
                  const events::Sender& sender) {
  auto text = ResponseMessage{Response::ClearedUserRecordables, common::json::to_value(payload)}.to_text();
  if (!text) {
    ORV_LOG->info("{}", text.error().debug());
    return;
  }
  auto sent = events::send(sender, events::messages::TxWebSocketMessage{user_id, std::move(text).value()});
  if (!sent) ORV_LOG->info("{}", sent.error().debug());
}

}  // namespace

HandlerResult handle_update_user_params(HandlerMessage message) {
  auto payload = read_payload<msgs::UpdateUserParamsMessage>(message);
  if (!payload) return orv_util::err(std::move(payload).error());
  // The state is changed before the message text is built, so a later encoding or send error is
  // returned with the new parameters already in place.
  message.state.get_user_params(message.user_id).create_or_update_user_params(payload->params);
  auto text = ResponseMessage{Response::UpdatedUserParams, common::json::to_value(payload->params)}.to_text();
  if (!text) return orv_util::err(error::to_error(text.error()));
  events::messages::TxTcpSocketMessage tx;
  tx.user_id = message.user_id;
  tx.response = Response::UpdatedUserParams;
  tx.payload = std::move(text).value();
  auto sent = events::send(message.state.channels().sender, std::move(tx));
  if (!sent) return orv_util::err(error::to_error(sent.error()));
  HandlerResponse r;
  r.ack(Request::UpdateUserParams);
  return r;
}

HandlerResult handle_update_stored_user_params(HandlerMessage message) {
  auto payload = read_payload<msgs::UpdateStoredUserParamsMessage>(message);
  if (!payload) return orv_util::err(std::move(payload).error());
  const auto now = orv_util::time::timestamp_utc_millis();
  // The entries of one request share a single server time, which replaces whatever t the payload
  // carried.
  for (auto& p : payload->params) p.t = now;
  auto sent = events::send(message.state.channels().sender,
                           events::messages::UserRecordableUpdatedMessage{message.user_id, std::move(payload->params)});
  if (!sent) return orv_util::err(error::to_error(sent.error()));
  HandlerResponse r;
  r.ack(Request::UpdateUserRecordables);
  return r;
}

HandlerResult handle_clear_stored_user_params(HandlerMessage message) {
  auto payload = read_payload<msgs::ClearStoredUserParamsMessage>(message);
  if (!payload) return orv_util::err(std::move(payload).error());
  const auto sender = message.state.channels().sender;
  auto sent = events::send(
      sender, events::messages::ClearUserRecordableMessage{message.user_id, payload->all, payload->params});
  if (!sent) return orv_util::err(error::to_error(sent.error()));
  // Runs only once the clear event is queued, so the room is not told of a clear that could not be
  // sent. A failed push does not turn the request into an error, and the requester gets an empty
  // response either way.
  push_cleared(message.user_id, *payload, sender);
  return HandlerResponse{};
}

}  // namespace orv_app_lib::handlers::params
