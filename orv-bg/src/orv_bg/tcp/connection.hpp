#pragma once
// One connection of the recipe socket, served until it closes or Shutdown.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "orv_app_lib/server/accept.hpp"
#include "orv_bg/tcp/budget.hpp"
#include "orv_bg/tcp/peer.hpp"
#include "orv_bg/tcp/server.hpp"
#include "orv_events/events.hpp"

namespace orv_bg::tcp::server {

// Connections before their first RegisterUser, by client address; at their
// cap the idlest gives way.
inline constexpr std::size_t kUnregistered = 64;

// What the connections of one listener share.
struct Shared {
  std::string version;
  // Peers are processes of this account, looked up by their sockets.
  bool check_peers = true;
  std::shared_ptr<budget::RequestBudget> budget = budget::RequestBudget::make();
  std::shared_ptr<const ClaimCheck> check;
  using Cap = orv_app_lib::server::accept::ConnectionCap;
  std::shared_ptr<Cap> unregistered = Cap::make({.total = kUnregistered});
  // Registered connections, by user and then peer process: at the cap a
  // connection of a user (or process) holding fewer takes the place of the
  // idlest of the one holding most. A run's own connection is kept.
  std::shared_ptr<Cap> registered = Cap::make({.total = orv_app_lib::server::accept::kMaxConnections});
  peer::ProcessFinder processes;
  // The runs (process groups) whose own connection is open: the first their
  // process registered.
  std::mutex mu;
  std::set<std::uint32_t> own_runs;
};

// "host:port", a v6 host in brackets.
std::string addr_text(const boost::asio::ip::tcp::endpoint& e);

// Serves `socket`, connected from `peer` (its socket's inode, 0 when not
// known), on the socket's executor (a strand): its requests go out on `tx`
// within the budget, and what `rx` brings for it is written back. It keeps
// itself alive until it closes; `slot`, its unregistered place, goes back
// at its registration or then.
void serve(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer, std::uint64_t inode, Sender tx,
           orv_events::events::Receiver rx, orv_app_lib::server::accept::ConnectionCap::Slot slot,
           std::shared_ptr<Shared> shared);

}  // namespace orv_bg::tcp::server
