/*
 * Turns the recipe socket's byte stream into commands and decides which messages a connection
 * gets. InputBuffer cuts the stream into texts by tracking nesting and strings only; the
 * connection parses each text as JSON and passes it to from_value(), which checks the [command,
 * payload] shape. On the way out, socket_should_send() filters by address or user and then by the
 * registered responses.
 */
#include "orv_bg/tcp/command.hpp"

#include <algorithm>
#include <utility>

#include "common/json/json.hpp"

namespace orv_bg::tcp::command {

namespace json = common::json;
using orv_events::response::Response;

std::string_view debug_name(ClientCommand c) {
  switch (c) {
    case ClientCommand::RegisterUser: return "RegisterUser";
    case ClientCommand::RegisterEvents: return "RegisterEvents";
    case ClientCommand::SocketMessage: return "SocketMessage";
  }
  return "?";
}

orv_util::Result<ClientCommandMessage, std::string> ClientCommandMessage::from_value(json::Json v) {
  if (!v.is_array()) return orv_util::err(std::string("expected an array [command, payload]"));
  if (v.size() != 2) return orv_util::err("expected 2 elements, found " + std::to_string(v.size()));
  const auto& c = v[0];
  if (!c.is_number_integer()) return orv_util::err(std::string("the command is not an integer"));
  // An unsigned value is capped at 99 before the cast, so 18446744073709551615 reaches the range
  // check as 99 and is refused like other numbers above 2.
  const auto n = c.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(c.get<std::uint64_t>(), 99))
                                        : c.get<std::int64_t>();
  if (n < 0 || n > 2) return orv_util::err("unknown command " + c.dump());
  return ClientCommandMessage{static_cast<ClientCommand>(n), std::move(v[1])};
}

std::string ClientCommandMessage::debug() const {
  return "ClientCommandMessage { command: " + std::string(debug_name(command)) + ", payload: " + json::dump(payload) +
         " }";
}

RegisteredTCPServerResponses RegisteredTCPServerResponses::new_all() {
  RegisteredTCPServerResponses r;
  r.events.fill(true);
  return r;
}

std::string RegisteredTCPServerResponses::debug() const {
  std::string out = "RegisteredTCPServerResponses { events: [";
  bool first = true;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i]) continue;
    if (!first) out += ", ";
    first = false;
    out += orv_events::response::debug_name(static_cast<Response>(i));
  }
  return out + "] }";
}

// An address, when given, decides alone: the user is not compared then. Without one, a connection
// that has no user yet gets nothing. A message without a response kind passes the filter on
// registered events.
bool socket_should_send(const TxTcpSocketMessage& message, const SocketAddress& client,
                        const RegisteredTCPServerResponses& registered, const std::optional<UserId>& user) {
  if (message.client_address) {
    if (*message.client_address != client) return false;
  } else if (!user || *user != message.user_id) {
    return false;
  }
  return !message.response || registered.accepts(*message.response);
}

std::string log_source(const SocketAddress& client) { return "recipe client " + client.to_string(); }

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool opens(char c) { return c == '[' || c == '{' || c == '"'; }
}  // namespace

void InputBuffer::keep(char c) {
  if (skipping_) return;
  buf_.push_back(c);
  // A text of exactly kLimit bytes is kept. One byte more drops what was gathered, while push()
  // goes on tracking nesting so that finish() can report one Overflow where the oversized item
  // ends.
  if (buf_.size() > kLimit) {
    skipping_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
  }
}

void InputBuffer::finish(std::vector<Item>& out) {
  if (skipping_)
    out.push_back({Kind::Overflow, {}});
  else
    out.push_back({Kind::Value, std::move(buf_)});
  buf_.clear();
  mode_ = Mode::Between;
  depth_ = 0;
  in_string_ = false;
  escaped_ = false;
  skipping_ = false;
}

// The state lives in members, so an item may span calls. The input 7[1,"]"] gives 7, ended by the
// opening bracket, and then [1,"]"], as the bracket inside the string is not counted. A bare
// scalar at the end of the input stays pending until a blank or an opening mark follows.
std::vector<InputBuffer::Item> InputBuffer::push(std::string_view bytes) {
  std::vector<Item> out;
  for (const char c : bytes) {
    if (mode_ == Mode::Bare) {
      // A bare scalar (or stray text) runs to the next blank or opening mark.
      if (!is_space(c) && !opens(c)) {
        keep(c);
        continue;
      }
      finish(out);
    }
    if (mode_ == Mode::Between) {
      if (is_space(c)) continue;
      mode_ = opens(c) ? Mode::Nested : Mode::Bare;
      if (mode_ == Mode::Bare) {
        keep(c);
        continue;
      }
    }
    keep(c);
    if (in_string_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) finish(out);
      }
      continue;
    }
    // Brackets are counted, not matched by kind: [} ends an item too, and refusing it is left to
    // the JSON parser.
    if (c == '"')
      in_string_ = true;
    else if (c == '[' || c == '{')
      ++depth_;
    else if ((c == ']' || c == '}') && --depth_ <= 0)
      finish(out);
  }
  return out;
}

}  // namespace orv_bg::tcp::command
