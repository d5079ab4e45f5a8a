#include "orv_bg/tcp/connection.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/json/json.hpp"
#include "common/types/user_json.hpp"
#include "orv_bg/tcp/budget.hpp"
#include "orv_bg/tcp/command.hpp"
#include "orv_app_lib/server/accept.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_events/request.hpp"
#include "orv_events/socket_address_asio.hpp"
#include "orv_util/log.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_bg::tcp::server");

namespace orv_bg::tcp::server {

namespace asio = boost::asio;
namespace json = common::json;
using asio::ip::tcp;
using budget::RequestBudget;
using command::ClientCommand;
using command::ClientCommandMessage;
using command::InputBuffer;
using command::RegisteredTCPServerResponses;
using orv_events::events::GlobalEvent;
using orv_events::events::Receiver;
using orv_events::events::to_socket_address;
using orv_events::events::messages::InFlight;
using orv_events::events::messages::RxTcpSocketMessage;
using orv_events::events::messages::TxTcpSocketMessage;
using Kind = GlobalEvent::Kind;

std::string addr_text(const tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
  return a.to_string() + ":" + std::to_string(e.port());
}

namespace {

std::string registered_user_reply(const std::string& version) {
  orv_events::response::RegisteredUserPayload p{version};
  json::Json arr = json::Json::array({"registered_user", orv_events::response::to_text(p)});
  return json::dump(arr);
}

// One connection: a reader and an event pump on one strand, and one writer
// draining the outbox so texts are written whole and in order. The reader
// publishes a request only with room for it in the budget and otherwise
// waits, leaving the socket unread. A connection holds a place among the
// unregistered ones until its first successful RegisterUser, then among the
// registered ones by its user and peer process; in either it may be closed
// at the cap for a newer one when it is the idlest (longest without bytes
// read) where the admission rule takes the place, unless it is its run's own
// connection. Closing ends every wait it has pending (the bus receive, the
// wait for room, reads and writes), so its place goes back at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket s, tcp::endpoint addr, std::uint64_t inode, Sender tx, Receiver rx,
             orv_app_lib::server::accept::ConnectionCap::Slot slot, std::shared_ptr<Shared> shared)
      : slot_(std::move(slot)),
        socket_(std::move(s)),
        addr_(addr),
        inode_(inode),
        peer_(to_socket_address(addr)),
        tx_(std::move(tx)),
        rx_(std::move(rx)),
        registered_reply_(registered_user_reply(shared->version)),
        shared_(std::move(shared)),
        room_(socket_.get_executor(), 1),
        watch_timer_(socket_.get_executor()) {
    // Woken only for what it writes, pacing the publishers that can wait; a
    // reply sent from this runtime is written on the thread that sent it.
    rx_->serve(orv_events::events::kind_bits({Kind::TxTcpSocket, Kind::Shutdown}));
    rx_->wake_after_sender(true);
  }

  ~Connection() {
    if (share_) share_->leave();
  }

  void start() {
    log(spdlog::level::info, "Client connected: {}", addr_text(addr_));
    log(spdlog::level::info, "Server listening for input from: {}", addr_text(addr_));
    auto ex = socket_.get_executor();
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // for the writes straight into the socket
    closable();
    // Room that comes back is handed to the reader through its channel; a
    // wake already waiting there covers this one.
    share_ = shared_->budget->join([w = weak_from_this()] {
      if (auto self = w.lock()) (void)self->room_.try_send(boost::system::error_code{});
    });
    asio::co_spawn(ex, read_loop(shared_from_this()), orv_util::LogEscaped(ORV_LOG, "TCP connection reader"));
    asio::co_spawn(ex, event_loop(shared_from_this()), orv_util::LogEscaped(ORV_LOG, "TCP connection events"));
  }

 private:
  // The place may be taken for a newer connection's from now on.
  void closable() {
    slot_.closable(socket_.get_executor(), [w = weak_from_this()] {
      if (auto self = w.lock()) self->close();
    });
    (void)slot_.waiting();
  }

  // The peer process the lines of this connection are limited by (its client
  // address when it is not known), found at the first need.
  const std::string& source() {
    if (source_.empty()) {
      const auto pid = shared_->check_peers && inode_ != 0 ? shared_->processes.holder_of(inode_)
                                                           : std::optional<std::uint32_t>();
      process_ = pid ? "process " + std::to_string(*pid) : addr_.address().to_string();
      source_ = "recipe client " + process_;
    }
    return source_;
  }

  // A line this client can cause: limited by its peer process.
  template <class... Args>
  void log(spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt, Args&&... args) {
    if (!ORV_LOG->should_log(level)) return;
    orv_util::log::from_source(*ORV_LOG, level, source(), fmt, std::forward<Args>(args)...);
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    std::array<char, InputBuffer::kLimit> chunk;
    while (!self->closed_) {
      // Without room for a request the socket is left unread: the peer's writes back up.
      while (!self->closed_ && !self->share_->has_room()) co_await self->wait_for_room();
      if (self->closed_) break;
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (self->closed_) break;
      if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
          ec == asio::error::bad_descriptor) {
        self->close();
        break;
      }
      if (ec) {
        self->log(spdlog::level::err, "Error receiving: {}", ec.message());
        continue;
      }
      // Bytes read: its idle time starts over, unless its place was taken.
      if (!self->slot_.waiting()) {
        self->close();
        break;
      }
      const std::string_view bytes(chunk.data(), n);
      if (!self->opens_as_recipe(bytes)) break;
      for (auto& item : self->input_.push(bytes)) {
        if (!self->first_is_value(item)) co_return;
        auto msg = self->parse_item(item);
        if (!msg) continue;
        // Items after a request wait with it, so the order holds.
        if (msg->command == ClientCommand::SocketMessage && self->user_)
          while (!self->closed_ && !self->share_->take()) co_await self->wait_for_room();
        if (self->closed_) co_return;
        // A request waits while a receiver that serves the bus is far behind.
        if (msg->command == ClientCommand::SocketMessage && self->user_ && !self->tx_.has_room())
          co_await orv_events::broadcast::async_wait_room(self->tx_, asio::use_awaitable);
        if (self->closed_) co_return;
        self->handle_command(*msg);
      }
    }
  }

  asio::awaitable<void> wait_for_room() { (void)co_await room_.async_receive(asio::as_tuple(asio::use_awaitable)); }

  // Every event of the bus passes here: what is pending is taken in one go,
  // so a connection keeps up with a busy bus.
  static asio::awaitable<void> event_loop(std::shared_ptr<Connection> self) {
    while (!self->closed_) {
      auto r = co_await orv_events::broadcast::async_recv(*self->rx_, asio::use_awaitable);
      for (std::size_t taken = 1; !self->closed_ && r.status != orv_events::broadcast::RecvStatus::Empty; ++taken) {
        self->on_event(r);
        if (self->closed_) break;
        // Now and then the reader and the writer get their turn on the strand.
        if (taken % kDrainTurn == 0) co_await asio::post(self->socket_.get_executor(), asio::use_awaitable);
        if (self->closed_) break;
        r = self->rx_->try_recv();
      }
    }
  }

  void on_event(const orv_events::events::RecvResult& r) {
    switch (r.status) {
      case orv_events::broadcast::RecvStatus::Lagged: log(spdlog::level::err, "Error Lagged({})", r.missed); return;
      case orv_events::broadcast::RecvStatus::Closed: close(); return;
      case orv_events::broadcast::RecvStatus::Empty: return;
      case orv_events::broadcast::RecvStatus::Ok: break;
    }
    const auto& ev = *r.value;
    if (ev.kind() == Kind::Shutdown) {
      close();
      return;
    }
    if (const auto* m = ev.get<TxTcpSocketMessage>()) {
      if (ORV_LOG->should_log(spdlog::level::debug)) ORV_LOG->debug("{}", ev.debug());
      if (command::socket_should_send(*m, peer_, registered_, user_)) write(m->payload, "Error sending: ");
    }
  }

  // A connection whose first bytes, after white space, open no JSON value is
  // no recipe client (an HTTP request from a web page): it is closed at once,
  // without a reply. False then.
  bool opens_as_recipe(std::string_view bytes) {
    if (!first_bytes_) return true;
    const auto at = bytes.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos) return true;
    first_bytes_ = false;
    if (std::string_view("[{\"-0123456789tfn").find(bytes[at]) != std::string_view::npos) return true;
    refuse_client();
    return false;
  }
  // The same for a first item that is no JSON value.
  bool first_is_value(const InputBuffer::Item& item) {
    if (!first_item_) return true;
    first_item_ = false;
    if (item.kind != InputBuffer::Kind::Value || json::parse(item.text)) return true;
    refuse_client();
    return false;
  }
  void refuse_client() {
    orv_util::log::from_source(*ORV_LOG, spdlog::level::warn, "recipe socket", "Refused non-recipe client: {}",
                               addr_text(addr_));
    close();
  }

  std::optional<ClientCommandMessage> parse_item(const InputBuffer::Item& item) {
    if (item.kind == InputBuffer::Kind::Overflow) {
      log(spdlog::level::warn, "Discarding socket input over {} bytes without a complete message from: {}",
          InputBuffer::kLimit, addr_text(addr_));
      return std::nullopt;
    }
    auto v = json::parse(item.text);
    if (!v) {
      log(spdlog::level::warn, "Discarding malformed socket message from {}: {}", addr_text(addr_), v.error().text());
      return std::nullopt;
    }
    auto msg = ClientCommandMessage::from_value(std::move(*v));
    if (!msg) {
      log(spdlog::level::warn, "Discarding malformed socket message from {}: {}", addr_text(addr_), msg.error());
      return std::nullopt;
    }
    if (ORV_LOG->should_log(spdlog::level::debug)) ORV_LOG->debug("Socket command: {}", msg->debug());
    return std::move(*msg);
  }

  void handle_command(const ClientCommandMessage& m) {
    switch (m.command) {
      case ClientCommand::RegisterUser: {
        auto u = json::from_value<command::UserId>(m.payload);
        if (!u) return;
        const auto claim = claim_of(*u);
        if (!claim.allowed) return;
        if (!user_ && !register_place(*u, claim.run)) return;
        if (user_ && !(*user_ == *u)) slot_.move_to({u->to_string(), process_});
        user_ = *u;
        write(registered_reply_, "Error acknowledging RegisterTCPSocketUser: ");
        return;
      }
      case ClientCommand::RegisterEvents: {
        registered_.clear();
        auto names = json::from_value<std::vector<std::string>>(m.payload);
        if (!names) {
          log(spdlog::level::err, "Invalid events list: {}", names.error().text());
        } else {
          for (const auto& name : *names) {
            auto r = orv_events::response::from_str(name);
            if (!r) {
              log(spdlog::level::err, "Unrecognized event: {}, {}", json::quote(name), r.error().debug());
              continue;
            }
            registered_.set(*r);
            write(orv_events::response::ack_ok(), "Error acknowledging RegisterTCPSocketEvents: ");
          }
        }
        ORV_LOG->debug("Registered events: {}", registered_.debug());
        return;
      }
      case ClientCommand::SocketMessage: {
        if (!user_) return;
        // Published in arrival order: requests of one connection never overtake each other.
        // The room taken for it is given back once it has been served or lost.
        auto fate = std::make_shared<std::atomic<Fate>>(Fate::Out);
        auto in_flight = std::make_shared<const InFlight>([share = share_, fate](bool served) {
          fate->store(served ? Fate::Served : Fate::Lost, std::memory_order_release);
          share->release();
        });
        // Read here once: the dispatch takes the request as it comes.
        auto request = json::from_value<orv_events::request::RequestMessage>(m.payload);
        watch(request ? request->request : std::string(), std::move(fate));
        auto sent = orv_events::events::send(
            tx_, RxTcpSocketMessage{peer_, *user_, json::dump(m.payload), std::move(in_flight),
                                    request ? std::move(*request) : orv_events::request::RequestMessage{}, source()});
        if (!sent) log(spdlog::level::err, "Error sending after RxTcpSocket: {}", sent.error().debug());
        return;
      }
    }
  }

  // The claim as the check sees it; allowed without one.
  Claim claim_of(const command::UserId& claimed) {
    const auto& check = shared_->check;
    if (!check || !*check) return {};
    boost::system::error_code ec;
    const auto local = socket_.local_endpoint(ec);
    if (ec) return {false, std::nullopt};
    auto claim = (*check)(peer_, to_socket_address(local), claimed);
    if (!claim.allowed)
      log(spdlog::level::warn, "Refused user {} claimed from {}", claimed.to_string(), addr_text(addr_));
    return claim;
  }

  // The first registration: its place among the registered connections, by
  // user and peer process, for its unregistered one. The first connection a
  // run registers is kept while it is open. False when the connection ends.
  bool register_place(const command::UserId& user, std::optional<std::uint32_t> run) {
    if (!slot_.busy()) {  // taken meanwhile for a newer connection
      close();
      return false;
    }
    (void)source();  // the peer process
    auto place = shared_->registered->try_reserve({user.to_string(), process_});
    if (!place) {
      log(spdlog::level::warn, "Refused user {} from {}: the recipe socket is full", user.to_string(),
          addr_text(addr_));
      close();
      return false;
    }
    slot_ = std::move(place);
    if (run) {
      std::lock_guard lock(shared_->mu);
      if (shared_->own_runs.insert(*run).second) own_run_ = run;
    }
    if (!own_run_) closable();
    return true;
  }

  void write(std::string text, const char* error_prefix) {
    if (closed_) return;
    if (!writing_) {
      // Straight into the socket while it takes it; the writer sends the rest.
      boost::system::error_code ec;
      const auto n = socket_.write_some(asio::buffer(text), ec);
      if (!ec && n == text.size()) return;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        log(spdlog::level::err, "{}{}", error_prefix, ec.message());
        return;
      }
      text.erase(0, n);
      writing_ = true;
      asio::co_spawn(socket_.get_executor(), writer(shared_from_this(), std::move(text), error_prefix),
                     orv_util::LogEscaped(ORV_LOG, "TCP connection writer"));
      return;
    }
    outbox_bytes_ += text.size();
    outbox_.push_back({std::move(text), error_prefix});
    // A lone message (a large reply) goes out whatever its size.
    if (outbox_.size() > kOutboxMessages || (outbox_.size() > 1 && outbox_bytes_ > kOutboxBytes)) {
      log(spdlog::level::warn, "Closing recipe socket connection {}: {} messages ({} bytes) unread", addr_text(addr_),
          outbox_.size(), outbox_bytes_);
      close();
      return;
    }
  }

  // Writes `text` and then the outbox, one text at a time.
  static asio::awaitable<void> writer(std::shared_ptr<Connection> self, std::string text, const char* prefix) {
    for (;;) {
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec && !self->closed_) self->log(spdlog::level::err, "{}{}", prefix, ec.message());
      if (self->outbox_.empty() || self->closed_) break;
      std::tie(text, prefix) = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      self->outbox_bytes_ -= text.size();
    }
    self->writing_ = false;
  }

  // ---- requests out ----------------------------------------------------------
  // A request stays listed from its publication until it is served or lost:
  // one lost, or out longer than kAnswerWithin, is logged once with its kind
  // and user, so that no unanswered request goes unnoticed.
  enum class Fate : std::uint8_t { Out, Served, Lost };
  struct Asked {
    std::string kind;
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<const std::atomic<Fate>> fate;
    bool reported = false;
  };

  void watch(std::string kind, std::shared_ptr<const std::atomic<Fate>> fate) {
    if (kind.size() > kKindText) kind.resize(kKindText);
    settle();
    asked_.push_back({std::move(kind), std::chrono::steady_clock::now(), std::move(fate)});
    if (watching_) return;
    watching_ = true;
    asio::co_spawn(socket_.get_executor(), watcher(shared_from_this()),
                   orv_util::LogEscaped(ORV_LOG, "TCP connection watch"));
  }

  // Drops the settled requests at the front, logging those lost.
  void settle() {
    while (!asked_.empty()) {
      const auto fate = asked_.front().fate->load(std::memory_order_acquire);
      if (fate == Fate::Out) break;
      if (fate == Fate::Lost) report(asked_.front(), spdlog::level::err, "lost unanswered");
      asked_.pop_front();
    }
  }

  void report(const Asked& a, spdlog::level::level_enum level, std::string_view what) {
    orv_util::log::from_source(*ORV_LOG, level, source_, "Recipe request {} of user {} from {} {}", json::quote(a.kind),
                               user_ ? user_->to_string() : "?", addr_text(addr_), what);
  }

  static asio::awaitable<void> watcher(std::shared_ptr<Connection> self) {
    while (!self->closed_ && !self->asked_.empty()) {
      self->watch_timer_.expires_after(kWatchEvery);
      (void)co_await self->watch_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed_) break;
      const auto late = std::chrono::steady_clock::now() - kAnswerWithin;
      const auto within = fmt::format("not answered within {} ms", kAnswerWithin.count());
      for (auto& a : self->asked_) {
        if (a.reported || a.at > late || a.fate->load(std::memory_order_acquire) != Fate::Out) continue;
        a.reported = true;
        self->report(a, spdlog::level::warn, within);
      }
      std::erase_if(self->asked_, [&](const Asked& a) {
        const auto fate = a.fate->load(std::memory_order_acquire);
        if (fate == Fate::Lost) self->report(a, spdlog::level::err, "lost unanswered");
        return fate != Fate::Out;
      });
    }
    self->watching_ = false;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    log(spdlog::level::info, "Server closing input thread for: {}", addr_text(addr_));
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    outbox_.clear();
    outbox_bytes_ = 0;
    rx_.reset();
    room_.close();
    watch_timer_.cancel();
    if (share_) share_->leave();
    if (own_run_) {
      std::lock_guard lock(shared_->mu);
      shared_->own_runs.erase(*own_run_);
      own_run_.reset();
    }
  }

  static constexpr std::size_t kOutboxMessages = 1000;
  static constexpr std::size_t kDrainTurn = 4096;
  static constexpr std::size_t kOutboxBytes = 8u << 20;
  static constexpr std::chrono::milliseconds kAnswerWithin{1000};
  static constexpr std::chrono::milliseconds kWatchEvery{250};
  static constexpr std::size_t kKindText = 64;  // of a request's name, as logged

  orv_app_lib::server::accept::ConnectionCap::Slot slot_;
  tcp::socket socket_;
  tcp::endpoint addr_;
  std::uint64_t inode_;                     // of the client's socket; 0 when not known
  orv_events::events::SocketAddress peer_;  // addr_ as the events carry it
  Sender tx_;
  std::optional<Receiver> rx_;
  std::string registered_reply_;
  std::shared_ptr<Shared> shared_;
  // The reader waits on it for room; one wake is kept.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> room_;
  std::string process_;  // its peer process, or its client address
  std::string source_;   // of the lines its input causes, by process_
  InputBuffer input_;
  RegisteredTCPServerResponses registered_ = RegisteredTCPServerResponses::new_all();
  std::optional<command::UserId> user_;
  std::optional<std::uint32_t> own_run_;  // the run whose own connection it is
  std::deque<std::pair<std::string, const char*>> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool first_bytes_ = true;  // none but white space read yet
  bool first_item_ = true;
  std::shared_ptr<RequestBudget::Share> share_;
  std::deque<Asked> asked_;  // oldest first
  bool watching_ = false;
  asio::steady_timer watch_timer_;
};

}  // namespace

void serve(tcp::socket socket, tcp::endpoint peer, std::uint64_t inode, Sender tx, Receiver rx,
           orv_app_lib::server::accept::ConnectionCap::Slot slot, std::shared_ptr<Shared> shared) {
  std::make_shared<Connection>(std::move(socket), peer, inode, std::move(tx), std::move(rx), std::move(slot),
                               std::move(shared))
      ->start();
}

}  // namespace orv_bg::tcp::server
