/*
 * Opens a TCP listener, accepts clients and hands each admitted socket to `serve`. `bind` opens
 * the port and decides from the bound address whether the account behind a client is checked.
 * `start` then launches two coroutines on the acceptor's strand: one accepts, the other waits for
 * the shutdown event. Closing the acceptor is the only signal between them, so the accept loop
 * looks at `is_open()` again after each wait that may outlast the listener.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_app_lib/server/accept.hpp"
#include "orv_bg/tcp/budget.hpp"
#include "orv_bg/tcp/connection.hpp"
#include "orv_bg/tcp/peer.hpp"
#include "orv_bg/tcp/server.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_events/socket_address_asio.hpp"
#include "orv_util/check.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_bg::tcp::server");

namespace orv_bg::tcp::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using budget::RequestBudget;
using orv_events::events::Receiver;
using orv_events::events::to_socket_address;
using Kind = orv_events::events::GlobalEvent::Kind;

// Owned jointly by the Server and both coroutines, so the acceptor outlives whichever of them ends
// first.
struct Server::Inner {
  Inner(tcp::acceptor a, std::shared_ptr<Shared> s) : acceptor(std::move(a)), shared(std::move(s)) {}
  tcp::acceptor acceptor;
  std::shared_ptr<Shared> shared;
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Inner> in, Sender tx) {
  auto& acceptor = in->acceptor;
  boost::system::error_code lec;
  // Stands for the server end of each connection in the account lookup. That lookup runs only on a
  // loopback bind, where this is a concrete address and not a wildcard.
  const auto local = acceptor.local_endpoint(lec);
  namespace accept = orv_app_lib::server::accept;
  accept::Backoff backoff("Recipe socket server", ORV_LOG);
  while (acceptor.is_open()) {
    // as_tuple hands the error back as a value, so a failed accept reaches the backoff below
    // instead of throwing out of the loop.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor completes the pending accept with an error. Testing this first keeps a
    // shutdown from being treated as a failed accept and paused for.
    if (!acceptor.is_open()) break;
    if (ec) {
      co_await backoff.pause(ec);
      continue;
    }
    backoff.succeeded();
    boost::system::error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    if (pec) continue;
    // Stays 0 when accounts are not checked; otherwise account_of fills it in for `serve`.
    std::uint64_t inode = 0;
    const auto account = in->shared->check_peers
                             ? peer::account_of(to_socket_address(peer), to_socket_address(local), "/proc", &inode)
                             : peer::Account::Same;
    // A client already gone (a port probe) is no client at all: nothing logged.
    if (account == peer::Account::Gone) continue;
    if (account == peer::Account::Other) {
      orv_util::log::from_source(*ORV_LOG, spdlog::level::warn, "recipe client address " + peer.address().to_string(),
                                 "Refused recipe client of another account: {}", addr_text(peer));
      continue;
    }
    // At the cap of unregistered connections, by the rule over client
    // addresses: the idlest of the address holding most is closed for this
    // one. Registered connections hold places of their own.
    // Named: GCC 12 destroys temporaries made in a co_await expression twice.
    orv_app_lib::server::admission::Principal who{peer.address().to_string(), ""};
    // This may suspend, and the listener can close meanwhile, hence the second test before the
    // client is served.
    auto slot = co_await in->shared->unregistered->reserve(std::move(who));
    if (!acceptor.is_open()) break;
    serve(std::move(socket), peer, inode, tx, tx.subscribe(), std::move(slot), in->shared);
  }
  ORV_LOG->info("Socket server thread exiting...");
}

// Shutdown closes the listener, which ends the accept loop.
asio::awaitable<void> shutdown_watch(std::shared_ptr<Server::Inner> in, std::shared_ptr<Receiver> rx) {
  rx->serve(orv_events::events::kind_bits({Kind::Shutdown}));  // a flood never passes it by a ring
  for (;;) {
    // Other events and other receive results just go round again. A closed channel counts as
    // shutdown, since no Shutdown event could follow it.
    auto r = co_await orv_events::broadcast::async_recv(*rx, asio::use_awaitable);
    if (r.status == orv_events::broadcast::RecvStatus::Closed ||
        (r.status == orv_events::broadcast::RecvStatus::Ok && r.value->kind() == Kind::Shutdown))
      break;
  }
  rx->pace_publishers(false);
  boost::system::error_code ignored;
  in->acceptor.close(ignored);
}

}  // namespace

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port "8080". Text without a colon
// is an invalid argument; the port text is left for `listen` to judge.
orv_util::Result<Server, Error> Server::bind(const asio::any_io_executor& ex, const std::string& bind_to,
                                             std::string app_version) {
  const auto colon = bind_to.rfind(':');
  if (colon == std::string::npos) return orv_util::err(Error::io(std::make_error_code(std::errc::invalid_argument)));
  std::string host = bind_to.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = bind_to.substr(colon + 1);
  auto strand = asio::make_strand(ex);
  tcp::acceptor a(strand);
  if (auto ec = orv_app_lib::server::accept::listen(a, host, port)) return orv_util::err(Error::io(ec));
  boost::system::error_code ec;
  // Read back from the socket, not from the text, so a host name is judged by the address it
  // resolved to.
  const bool loopback = a.local_endpoint(ec).address().is_loopback();
  ORV_LOG->info("TCP Socket listening on: {}", bind_to);
  if (!loopback) ORV_LOG->warn("TCP Socket bound to {}: clients of any address and account are served", bind_to);
  auto shared = std::make_shared<Shared>();
  shared->version = std::move(app_version);
  shared->check_peers = loopback;
  return Server(std::make_shared<Inner>(std::move(a), std::move(shared)));
}

// With port 0 in the bind text this gives the port the system chose. On failure it is a default
// endpoint, not an exception.
tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return inner_->acceptor.local_endpoint(ec);
}

bool Server::checks_peers() const { return inner_->shared->check_peers; }

void Server::start(Sender tx, ClaimCheck check) {
  ORV_LOG->info("Socket server thread started...");
  if (check) inner_->shared->check = std::make_shared<const ClaimCheck>(std::move(check));
  // Subscribed before the watcher is spawned, so a Shutdown sent before that coroutine first runs
  // is not missed. It also has to precede the move of `tx` below.
  auto rx = std::make_shared<Receiver>(tx.subscribe());
  auto ex = inner_->acceptor.get_executor();
  asio::co_spawn(ex, shutdown_watch(inner_, std::move(rx)), orv_util::LogEscaped(ORV_LOG, "TCP shutdown watch"));
  asio::co_spawn(ex, accept_loop(inner_, std::move(tx)), orv_util::LogEscaped(ORV_LOG, "TCP accept loop"));
}

}  // namespace orv_bg::tcp::server
