#pragma once
// The recipe socket's wire: client commands, the per-connection input buffer
// and the choice of pushed messages a connection receives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/types/user.hpp"
#include "orv_events/events.hpp"
#include "orv_events/response.hpp"
#include "orv_util/result.hpp"

namespace orv_bg::tcp::command {

using common::types::user::UserId;
using orv_events::events::SocketAddress;
using orv_events::events::messages::TxTcpSocketMessage;

enum class ClientCommand : std::uint8_t { RegisterUser = 0, RegisterEvents = 1, SocketMessage = 2 };

std::string_view debug_name(ClientCommand c);

// [command, payload]; the command is the JSON integer 0, 1 or 2.
struct ClientCommandMessage {
  ClientCommand command = ClientCommand::RegisterUser;
  common::json::Json payload;

  // Exactly two elements, command first; the error text says what was wrong.
  static orv_util::Result<ClientCommandMessage, std::string> from_value(common::json::Json v);
  std::string debug() const;
};

// One flag per response kind; a new connection accepts every kind.
struct RegisteredTCPServerResponses {
  std::array<bool, orv_events::response::kResponseCount> events{};

  static RegisteredTCPServerResponses new_all();
  void clear() { events.fill(false); }
  bool accepts(orv_events::response::Response r) const { return events[static_cast<std::size_t>(r)]; }
  void set(orv_events::response::Response r) { events[static_cast<std::size_t>(r)] = true; }
  std::string debug() const;
};

// Whether a pushed message goes to the connection at `client` with `user`:
// an addressed message only to that address, else to every connection of the
// message's user; a message with a response kind only where it is registered.
bool socket_should_send(const TxTcpSocketMessage& message, const SocketAddress& client,
                        const RegisteredTCPServerResponses& registered, const std::optional<UserId>& user);

// The source named in the limited log lines a connection's input causes:
// "recipe client <address>:<port>".
std::string log_source(const SocketAddress& client);

// Bytes read from one connection, cut into whole JSON values. Values that
// arrive together or split across reads come out one by one, in order. A
// value longer than kLimit is skipped to its end and reported once as
// Overflow; the values after it come out as usual.
class InputBuffer {
 public:
  static constexpr std::size_t kLimit = 32768;

  enum class Kind : std::uint8_t {
    Value,     // the text of one complete value (not yet parsed)
    Overflow,  // a value over kLimit bytes; discarded
  };
  struct Item {
    Kind kind = Kind::Value;
    std::string text;
  };

  // Appends `bytes` and returns the complete values now held.
  std::vector<Item> push(std::string_view bytes);
  // Bytes held of the value not yet complete (none while one is skipped).
  std::size_t pending() const { return buf_.size(); }

 private:
  enum class Mode : std::uint8_t { Between, Bare, Nested };
  void keep(char c);
  void finish(std::vector<Item>& out);

  std::string buf_;
  Mode mode_ = Mode::Between;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool skipping_ = false;
};

}  // namespace orv_bg::tcp::command
