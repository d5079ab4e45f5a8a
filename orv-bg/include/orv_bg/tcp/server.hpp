#pragma once
// The local TCP socket of recipe processes: each connection names its user
// and the pushed kinds it wants, its requests go out as RxTcpSocket events and
// the TxTcpSocket events meant for it are written back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/types/user.hpp"
#include "orv_bg/error.hpp"
#include "orv_events/events.hpp"
#include "orv_util/result.hpp"

namespace orv_bg::tcp::server {

using orv_events::events::Sender;

// Whether the client connected from `client` to `server` may act for
// `claimed` (a refused claim is dropped as a malformed user id is), and when
// it is a process of a run the server started, that run (its process group).
struct Claim {
  bool allowed = true;
  std::optional<std::uint32_t> run;
};
using ClaimCheck =
    std::function<Claim(const orv_events::events::SocketAddress& client,
                        const orv_events::events::SocketAddress& server, const common::types::user::UserId& claimed)>;

class Server {
 public:
  // Binds `bind_to` ("host:port"): each resolved address in order, the first
  // that binds wins. On a loopback address only clients of this server's own
  // account are accepted; on any other address a warning is logged.
  static orv_util::Result<Server, Error> bind(const boost::asio::any_io_executor& ex, const std::string& bind_to,
                                              std::string app_version);

  // Starts the accept loop, which ends on Shutdown. Subscribes to `tx`
  // before it returns; the loop keeps what it needs alive on its own. Each
  // RegisterUser is put to `check`, when given.
  void start(Sender tx, ClaimCheck check = {});

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  bool checks_peers() const;

  struct Inner;

 private:
  explicit Server(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace orv_bg::tcp::server
