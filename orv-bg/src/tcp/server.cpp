/*
 * Serves recipe clients over TCP by carrying their JSON commands into the process-wide event
 * channel and sending events addressed to them back out. Server::bind opens the listener, and
 * Server::start spawns an accept loop and a watcher that closes the listener on shutdown. Accepted
 * sockets become a Connection, whose coroutines share its state without locks because they run on
 * one strand. Input passes from read_loop through InputBuffer, handle_item and handle_command;
 * output passes from event_loop or a command through write() into the outbox, which the writer
 * empties. The user and the registered events set by commands decide which events go out.
 */
#include "orv_bg/tcp/server.hpp"

#include <array>
#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/json/json.hpp"
#include "common/types/user_json.hpp"
#include "orv_bg/tcp/command.hpp"
#include "orv_bg/tcp/peer.hpp"
#include "orv_app_lib/server/accept.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_events/socket_address_asio.hpp"
#include "orv_util/log.hpp"
#include "orv_util/check.hpp"

namespace orv_bg::tcp::server {

namespace asio = boost::asio;
namespace json = common::json;
using asio::ip::tcp;
using command::ClientCommand;
using command::ClientCommandMessage;
using command::InputBuffer;
using command::RegisteredTCPServerResponses;
using orv_events::events::GlobalEvent;
using orv_events::events::Receiver;
using orv_events::events::to_socket_address;
using orv_events::events::messages::RxTcpSocketMessage;
using orv_events::events::messages::TxTcpSocketMessage;
using Kind = GlobalEvent::Kind;

namespace {

auto& log() {
  static auto l = orv_util::log::logger("orv_bg::tcp::server");
  return l;
}

std::string addr_text(const tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
  return a.to_string() + ":" + std::to_string(e.port());
}

// The payload is turned to text first and then placed as the second element of a two-element array
// after the message name.
std::string registered_user_reply(const std::string& version) {
  orv_events::response::RegisteredUserPayload p{version};
  json::Json arr = json::Json::array({"registered_user", orv_events::response::to_text(p)});
  return json::dump(arr);
}

// One connection: a reader and an event pump on one strand, and one writer
// draining the outbox so texts are written whole and in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The acknowledgement for RegisterUser depends only on the version, so it is built once here and
  // copied for each registration.
  Connection(tcp::socket s, tcp::endpoint addr, Sender tx, Receiver rx, std::string version,
             orv_app_lib::server::accept::ConnectionCap::Slot slot)
      : slot_(std::move(slot)),
        socket_(std::move(s)),
        addr_(addr),
        peer_(to_socket_address(addr)),
        tx_(std::move(tx)),
        rx_(std::move(rx)),
        registered_reply_(registered_user_reply(version)) {}

  // Needs the object to be owned by a shared_ptr already, which is why this is not done in the
  // constructor. Each coroutine holds its own reference, so the connection lives until the last of
  // them ends.
  void start() {
    log()->info("Server listening for input from: {}", addr_text(addr_));
    auto ex = socket_.get_executor();
    asio::co_spawn(ex, read_loop(shared_from_this()), orv_util::LogEscaped(log(), "TCP connection reader"));
    asio::co_spawn(ex, event_loop(shared_from_this()), orv_util::LogEscaped(log(), "TCP connection events"));
  }

 private:
  // Takes self by value: the coroutine frame then owns a reference across suspensions, which a
  // plain this pointer would not give.
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    std::array<char, InputBuffer::kLimit> chunk;
    while (!self->closed_) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // Another coroutine may have called close() while this one was suspended, so closed_ is
      // tested again before the result is looked at.
      if (self->closed_) break;
      // These codes mean that the peer has gone or the socket is no longer open, so the whole
      // connection ends. Other errors are logged and reading goes on.
      if (ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted || ec == asio::error::bad_descriptor) {
        self->close();
        break;
      }
      if (ec) {
        log()->error("Error receiving: {}", ec.message());
        continue;
      }
      // A read need not line up with messages: a command may be spread over several reads, and one
      // read may complete more than one. InputBuffer keeps the state between calls.
      for (auto& item : self->input_.push(std::string_view(chunk.data(), n))) self->handle_item(item);
    }
  }

  static asio::awaitable<void> event_loop(std::shared_ptr<Connection> self) {
    // close() empties rx_, so closed_ has to be tested before each dereference of it, also after a
    // write() below that closed the connection.
    while (!self->closed_) {
      auto r = co_await orv_events::broadcast::async_recv(*self->rx_, asio::use_awaitable);
      if (self->closed_) break;
      switch (r.status) {
        // The connection fell behind the channel and r.missed events are lost to it. It stays open
        // and carries on with the next event; the client is not told.
        case orv_events::broadcast::RecvStatus::Lagged:
          log()->error("Error Lagged({})", r.missed);
          continue;
        case orv_events::broadcast::RecvStatus::Closed:
          self->close();
          co_return;
        case orv_events::broadcast::RecvStatus::Empty:
          continue;
        case orv_events::broadcast::RecvStatus::Ok:
          // Leaves the switch only. The continue statements above act on the while loop instead,
          // so r.value is read for Ok alone.
          break;
      }
      const auto& ev = *r.value;
      if (ev.kind() == Kind::Shutdown) {
        self->close();
        break;
      }
      if (const auto* m = ev.get<TxTcpSocketMessage>()) {
        log()->debug("{}", ev.debug());
        // Both registrations count here: the peer address, the event set and the user, which is
        // still empty before a RegisterUser, are all weighed for each event.
        if (command::socket_should_send(*m, self->peer_, self->registered_, self->user_))
          self->write(m->payload, "Error sending: ");
      }
    }
  }

  void handle_item(const InputBuffer::Item& item) {
    // Bad input costs the client that input but not its connection: overflow, broken JSON and
    // unknown command shapes are each logged and dropped without a reply.
    if (item.kind == InputBuffer::Kind::Overflow) {
      log()->warn("Discarding socket input over {} bytes without a complete message from: {}", InputBuffer::kLimit,
                  addr_text(addr_));
      return;
    }
    auto v = json::parse(item.text);
    if (!v) {
      log()->warn("Discarding malformed socket message from {}: {}", addr_text(addr_), v.error().text());
      return;
    }
    auto msg = ClientCommandMessage::from_value(*v);
    if (!msg) {
      log()->warn("Discarding malformed socket message from {}: {}", addr_text(addr_), msg.error());
      return;
    }
    log()->debug("Socket command: {}", msg->debug());
    handle_command(*msg);
  }

  void handle_command(const ClientCommandMessage& m) {
    switch (m.command) {
      case ClientCommand::RegisterUser: {
        // A payload that is no user id is ignored without a reply and leaves an earlier
        // registration in place. A valid one replaces the earlier user.
        auto u = json::from_value<command::UserId>(m.payload);
        if (!u) return;
        user_ = *u;
        write(registered_reply_, "Error acknowledging RegisterTCPSocketUser: ");
        return;
      }
      case ClientCommand::RegisterEvents: {
        // A new list replaces the old set rather than adding to it. As the set is cleared before
        // the payload is read, an invalid list leaves the connection with no registered events.
        registered_.clear();
        auto names = json::from_value<std::vector<std::string>>(m.payload);
        if (!names) {
          log()->error("Invalid events list: {}", names.error().text());
        } else {
          for (const auto& name : *names) {
            auto r = orv_events::response::from_str(name);
            if (!r) {
              // An unknown name is skipped and the rest still count. Acknowledgements go out per
              // accepted name, so three names with one unknown get two, and an empty list gets
              // none.
              log()->error("Unrecognized event: {}, {}", json::quote(name), r.error().debug());
              continue;
            }
            registered_.set(*r);
            write(orv_events::response::ack_ok(), "Error acknowledging RegisterTCPSocketEvents: ");
          }
        }
        log()->debug("Registered events: {}", registered_.debug());
        return;
      }
      case ClientCommand::SocketMessage: {
        // Requests are published under the registered user, so those sent before a RegisterUser
        // are dropped silently.
        if (!user_) return;
        // Published in arrival order: requests of one connection never overtake each other.
        auto sent = orv_events::events::send(tx_, RxTcpSocketMessage{peer_, *user_, json::dump(m.payload)});
        if (!sent) log()->error("Error sending after RxTcpSocket: {}", sent.error().debug());
        return;
      }
    }
  }

  // Queues one text and makes sure that a writer is running. error_prefix is kept as a bare
  // pointer until the write is done, so it must be a string literal or live as long.
  void write(std::string text, const char* error_prefix) {
    if (closed_) return;
    // Counts the bytes waiting in outbox_; the writer subtracts them when it takes a text out, so
    // the text being sent counts towards neither limit.
    outbox_bytes_ += text.size();
    outbox_.push_back({std::move(text), error_prefix});
    // A lone message (a large reply) goes out whatever its size.
    if (outbox_.size() > kOutboxMessages || (outbox_.size() > 1 && outbox_bytes_ > kOutboxBytes)) {
      log()->warn("Closing recipe socket connection {}: {} messages ({} bytes) unread", addr_text(addr_),
                  outbox_.size(), outbox_bytes_);
      close();
      return;
    }
    // The flag is set before the spawn, so further calls made before the writer first runs do not
    // start a second one. Two writers could mix the bytes of their texts on the socket.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(socket_.get_executor(), writer(shared_from_this()),
                     orv_util::LogEscaped(log(), "TCP connection writer"));
    }
  }

  static asio::awaitable<void> writer(std::shared_ptr<Connection> self) {
    while (!self->outbox_.empty() && !self->closed_) {
      // Moved into the coroutine frame because async_write only refers to the bytes: they must
      // stay put until it completes, even if close() clears the outbox meanwhile.
      auto [text, prefix] = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      self->outbox_bytes_ -= text.size();
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)n;
      // After close() a failed write is expected and not worth a line. Otherwise the failure is
      // only logged, and the loop goes on with the next text.
      if (ec && !self->closed_) log()->error("{}{}", prefix, ec.message());
    }
    // There is no suspension between the last look at the outbox and this line, so on the strand
    // no text can be queued in between and left without a writer.
    self->writing_ = false;
  }

  // Can be reached from the reader, the event pump and write(), so only the first call acts.
  // Closing the socket makes a pending read or write complete, after which those coroutines see
  // closed_ and finish.
  void close() {
    if (closed_) return;
    closed_ = true;
    log()->info("Server closing input thread for: {}", addr_text(addr_));
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    outbox_.clear();
    outbox_bytes_ = 0;
    rx_.reset();
  }

  // The limits bound what a client that does not read can pile up: the 1001st waiting message
  // closes the connection, and so do waiting texts of 5 MiB and 4 MiB together, being over 8 MiB.
  static constexpr std::size_t kOutboxMessages = 1000;
  static constexpr std::size_t kOutboxBytes = 8u << 20;

  // Held as long as the connection exists. Being the first member it is destroyed last, after the
  // socket.
  orv_app_lib::server::accept::ConnectionCap::Slot slot_;
  tcp::socket socket_;
  tcp::endpoint addr_;
  orv_events::events::SocketAddress peer_;  // addr_ as the events carry it
  Sender tx_;
  // Optional so that close() can end the subscription while the object is still kept alive by its
  // coroutines.
  std::optional<Receiver> rx_;
  InputBuffer input_;
  // Stays as new_all() gives it until the client sends its first RegisterEvents.
  RegisteredTCPServerResponses registered_ = RegisteredTCPServerResponses::new_all();
  std::optional<command::UserId> user_;
  std::string registered_reply_;
  // Each text with the log prefix to use if writing it fails.
  std::deque<std::pair<std::string, const char*>> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

// Shared by the Server and both of its coroutines, so the acceptor outlives whichever of them ends
// first.
struct Server::Inner {
  Inner(tcp::acceptor a, std::string v, bool c) : acceptor(std::move(a)), app_version(std::move(v)), check_peers(c) {}
  tcp::acceptor acceptor;
  std::string app_version;
  bool check_peers;
  std::shared_ptr<orv_app_lib::server::accept::ConnectionCap> connections =
      orv_app_lib::server::accept::ConnectionCap::make();
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Inner> in, Sender tx) {
  auto& acceptor = in->acceptor;
  boost::system::error_code lec;
  // Taken once up front as the server's end of the account check; the listener's address does not
  // change while it is open.
  const auto local = acceptor.local_endpoint(lec);
  namespace accept = orv_app_lib::server::accept;
  accept::Backoff backoff("Recipe socket server", log());
  while (acceptor.is_open()) {
    // A slot is reserved before accepting, so no client is accepted without one. On the continue
    // paths below it goes out of scope together with the socket.
    auto slot = co_await in->connections->reserve();
    // Each connection gets a strand of its own: its coroutines never run at the same time, while
    // different connections may.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
    // Tested before ec, because closing the listener aborts the pending accept and that must not
    // be treated as a failure to back off from.
    if (!acceptor.is_open()) break;
    if (ec) {
      co_await backoff.pause(ec);
      continue;
    }
    backoff.succeeded();
    boost::system::error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    // The client may already have gone between the accept and this call; without an address there
    // is nothing to serve.
    if (pec) continue;
    log()->info("Client connected: {}", addr_text(peer));
    if (in->check_peers && !peer::same_account(to_socket_address(peer), to_socket_address(local))) {
      log()->warn("Refused recipe client of another account: {}", addr_text(peer));
      continue;
    }
    // Every connection has its own subscription, made before start(), so events published from
    // here on are waiting for its event pump.
    auto conn =
        std::make_shared<Connection>(std::move(socket), peer, tx, tx.subscribe(), in->app_version, std::move(slot));
    conn->start();
  }
  log()->info("Socket server thread exiting...");
}

// Shutdown closes the listener, which ends the accept loop.
asio::awaitable<void> shutdown_watch(std::shared_ptr<Server::Inner> in, std::shared_ptr<Receiver> rx) {
  for (;;) {
    auto r = co_await orv_events::broadcast::async_recv(*rx, asio::use_awaitable);
    // Lagged and Empty results and other events just lead to the next wait. A closed channel
    // counts as shutdown, as no Shutdown event could arrive any more.
    if (r.status == orv_events::broadcast::RecvStatus::Closed ||
        (r.status == orv_events::broadcast::RecvStatus::Ok && r.value->kind() == Kind::Shutdown))
      break;
  }
  boost::system::error_code ignored;
  in->acceptor.close(ignored);
}

}  // namespace

orv_util::Result<Server, Error> Server::bind(const asio::any_io_executor& ex, const std::string& bind_to,
                                             std::string app_version) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: [::1]:9000
  // becomes host [::1] and port 9000, and the brackets are then stripped for the resolver.
  const auto colon = bind_to.rfind(':');
  if (colon == std::string::npos) return orv_util::err(Error::io(std::make_error_code(std::errc::invalid_argument)));
  std::string host = bind_to.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = bind_to.substr(colon + 1);
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  // With numeric_service the port must be a number; a service name gives an error instead of a
  // lookup.
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return orv_util::err(Error::io(ec));
  if (results.empty()) return orv_util::err(Error::no_address());
  std::optional<Error> last;
  // The accept loop and the shutdown watch both run on this strand, so the acceptor is never
  // closed in the middle of a step of the accept loop.
  auto strand = asio::make_strand(ex);
  // The first address that can be opened, bound and listened on wins. Within a round the first
  // error skips the remaining steps, and the failed acceptor is closed when it goes out of scope.
  for (const auto& r : results) {
    tcp::acceptor a(strand);
    const auto ep = r.endpoint();
    boost::system::error_code bec;
    a.open(ep.protocol(), bec);
    if (!bec) a.set_option(tcp::acceptor::reuse_address(true), bec);
    if (!bec) a.bind(ep, bec);
    if (!bec) a.listen(asio::socket_base::max_listen_connections, bec);
    if (bec) {
      last = Error::io(bec);
      continue;
    }
    // Decides whether peers are checked: only a loopback listener compares the accounts of the two
    // ends.
    const bool loopback = ep.address().is_loopback();
    log()->info("TCP Socket listening on: {}", bind_to);
    if (!loopback) log()->warn("TCP Socket bound to {}: clients of any address and account are served", bind_to);
    return Server(std::make_shared<Inner>(std::move(a), std::move(app_version), loopback));
  }
  // The results were not empty, and reaching this line means that each of them failed, so last
  // holds an error.
  return orv_util::err(*last);
}

// Gives the real port when binding asked for port 0. If the socket cannot tell, as after it was
// closed, the result is a default endpoint.
tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return inner_->acceptor.local_endpoint(ec);
}

bool Server::checks_peers() const { return inner_->check_peers; }

void Server::start(Sender tx) {
  log()->info("Socket server thread started...");
  // Subscribed here and not inside the coroutine, so a Shutdown sent right after start() returns
  // is still seen. It must also come before tx is moved away below.
  auto rx = std::make_shared<Receiver>(tx.subscribe());
  auto ex = inner_->acceptor.get_executor();
  asio::co_spawn(ex, shutdown_watch(inner_, std::move(rx)), orv_util::LogEscaped(log(), "TCP shutdown watch"));
  asio::co_spawn(ex, accept_loop(inner_, std::move(tx)), orv_util::LogEscaped(log(), "TCP accept loop"));
}

}  // namespace orv_bg::tcp::server
