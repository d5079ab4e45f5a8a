#include "orv_bg/tcp/command.hpp"

#include <algorithm>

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

orv_util::Result<ClientCommandMessage, std::string> ClientCommandMessage::from_value(const json::Json& v) {
  if (!v.is_array()) return orv_util::err(std::string("expected an array [command, payload]"));
  if (v.size() != 2) return orv_util::err("expected 2 elements, found " + std::to_string(v.size()));
  const auto& c = v[0];
  if (!c.is_number_integer()) return orv_util::err(std::string("the command is not an integer"));
  const auto n = c.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(c.get<std::uint64_t>(), 99))
                                        : c.get<std::int64_t>();
  if (n < 0 || n > 2) return orv_util::err("unknown command " + c.dump());
  return ClientCommandMessage{static_cast<ClientCommand>(n), v[1]};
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

bool socket_should_send(const TxTcpSocketMessage& message, const SocketAddress& client,
                        const RegisteredTCPServerResponses& registered, const std::optional<UserId>& user) {
  if (message.client_address) {
    if (*message.client_address != client) return false;
  } else if (!user || *user != message.user_id) {
    return false;
  }
  return !message.response || registered.accepts(*message.response);
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End (one past) of the value starting at `i`, or npos while it is incomplete.
std::size_t value_end(const std::string& s, std::size_t i) {
  const char c = s[i];
  if (c == '[' || c == '{' || c == '"') {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t j = i; j < s.size(); ++j) {
      const char d = s[j];
      if (in_string) {
        if (escaped) escaped = false;
        else if (d == '\\') escaped = true;
        else if (d == '"') {
          in_string = false;
          if (depth == 0) return j + 1;
        }
        continue;
      }
      if (d == '"') in_string = true;
      else if (d == '[' || d == '{') ++depth;
      else if (d == ']' || d == '}') {
        if (--depth <= 0) return j + 1;
      }
    }
    return std::string::npos;
  }
  // A bare scalar (or stray text) runs to the next blank or opening mark.
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    const char d = s[j];
    if (is_space(d) || d == '[' || d == '{' || d == '"') return j;
  }
  return std::string::npos;
}

}  // namespace

std::vector<InputBuffer::Item> InputBuffer::push(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Item> out;
  std::size_t i = 0;
  for (;;) {
    while (i < buf_.size() && is_space(buf_[i])) ++i;
    if (i >= buf_.size()) break;
    const std::size_t end = value_end(buf_, i);
    if (end == std::string::npos) break;
    if (end - i > kLimit) out.push_back({Kind::Overflow, {}});
    else out.push_back({Kind::Value, buf_.substr(i, end - i)});
    i = end;
  }
  buf_.erase(0, i);
  if (buf_.size() > kLimit) {
    out.push_back({Kind::Overflow, {}});
    buf_.clear();
    buf_.shrink_to_fit();
  }
  return out;
}

}  // namespace orv_bg::tcp::command
