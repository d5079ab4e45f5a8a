#pragma once
// One upgraded connection: its requests, its room membership and its bounded
// write queue.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <optional>

#include "orv_events/events.hpp"
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <vector>

#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/accept.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/server/cors.hpp"
#include "orv_entity/db.hpp"
#include "orv_entity/user_table.hpp"
#include "orv_util/rate_limit.hpp"
#include "orv_ws/message.hpp"
#include "orv_ws/server.hpp"

namespace orv_ws::server {
class WsServer;
}

namespace orv_ws::session {

class WsSession;
using server::UserId;
using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
// A one-slot wake-up.
using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// An ended session's connection goes at most this long after the end was
// decided, its close handshake done or not.
constexpr std::chrono::seconds kEndDeadline{1};
// A client closed for not taking its frames has what it sent read and
// handled first: its close frame waits until one read has waited kQuiet for
// input, and until the close frame goes the connection stays kEndDeadline
// past the last read, for at most kCatchUp.
constexpr std::chrono::milliseconds kQuiet{200};
constexpr std::chrono::seconds kCatchUp{10};
// A session reads no further message while its client's queue is full; a
// client with this many times the queue waiting cannot keep up and is closed.
constexpr std::size_t kQueuesBehind = 4;
// Open sessions in all, of one account and of one sign-in, counted from the
// upgrade's check on and shared by the admission rule over accounts, then
// their sign-ins: at the cap a session of an account (or sign-in) holding
// fewer takes the place of the newest of the one holding most, which is
// closed with 1013. Connections in their upgrade request hold places of
// their own, the one waiting longest giving way at their cap.
constexpr std::size_t kSessions = orv_app_lib::server::accept::kMaxConnections;
constexpr std::size_t kSessionsPerAccount = 128;
constexpr std::size_t kSessionsPerSignIn = 32;
constexpr std::size_t kUpgrading = 64;
// A connection in its upgrade request gives way only once it has been in it
// this long: a burst of upgrades waits for places rather than closing its own.
constexpr std::chrono::milliseconds kUpgradeGrace{1000};

// What every connection of one server shares.
struct Context {
  server::WsServer* registry = nullptr;
  std::shared_ptr<const server::StateLink> state;
  orv_app_lib::jobs::QueueHandle queue;
  std::optional<orv_entity::DatabaseConnection> db;
  std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions;
  std::size_t queue_limit = 1024;
  // A client whose queue is full and to which nothing went out this long has
  // stopped reading.
  std::chrono::milliseconds stall{10000};
  boost::asio::any_io_executor pool;  // the workers' loop, where the registry's hand-offs run
  // The server's names and the pages that may open a session.
  std::shared_ptr<const orv_app_lib::server::cors::AllowList> origins;
  // One warning a second per refused host or origin, and per account at its limit.
  orv_util::RateLimit refused_origins{1, std::chrono::seconds(1)};
  orv_util::RateLimit full_accounts{1, std::chrono::seconds(1)};
  // Connections in their upgrade request, by client address.
  std::shared_ptr<orv_app_lib::server::accept::ConnectionCap> upgrading =
      orv_app_lib::server::accept::ConnectionCap::make({.total = kUpgrading, .grace = kUpgradeGrace});
  // Sessions, by account and then sign-in (its ledger and id).
  std::shared_ptr<orv_app_lib::server::accept::ConnectionCap> places = orv_app_lib::server::accept::ConnectionCap::make(
      {.total = kSessions,
       .per_outer = kSessionsPerAccount,
       .per_inner = kSessionsPerSignIn,
       .order = orv_app_lib::server::accept::ConnectionCap::Order::Newest});
  // Open connections, for the server's stop.
  std::mutex mu;
  std::map<const void*, std::weak_ptr<WsSession>> open;
  // The accounts as read in the latest check round (see account_in_round);
  // empty where missing or unreadable.
  std::mutex round_mu;
  std::chrono::steady_clock::time_point round{};
  std::map<std::int32_t, std::optional<orv_entity::user::Model>> round_accounts;
  // Set by the server's stop (under `mu`): kept when the last open session goes.
  std::optional<std::promise<void>> all_closed;
};

// Every failed write of a connection, its upgrade's included: logged, limited
// per source, unless it is a normal close.
void fail(const boost::system::error_code& ec, std::string_view what, std::string_view source);

// A place for a session of `sign_in`, by the rule; empty when refused. At
// the cap it may take the place of another session, which is then closed.
orv_app_lib::server::accept::ConnectionCap::Slot take_place(Context& ctx,
                                                            const orv_app_lib::server::session::SignIn& sign_in);

// An account as read; empty when missing or unreadable.
using Account = std::optional<orv_entity::user::Model>;
Account read_account(const Context& ctx, std::int32_t account);
// Account checks fall in rounds of the clock's tenths of a second, each
// session's a second after its last; the start of the round holding `t`.
// Sessions spread over the ten rounds of a second, not all in one.
using CheckRound = std::chrono::duration<std::int64_t, std::deci>;
std::chrono::steady_clock::time_point check_round(std::chrono::steady_clock::time_point t);
// The account as read at or after the start of `round`. The first check of a
// round reads every account with open sessions in one statement; the other
// checks of the round use that reading.
Account account_in_round(Context& ctx, std::int32_t account, std::chrono::steady_clock::time_point round);
// Why the account no longer passes the access rules (missing, locked), if
// it does not; an unreadable account counts as missing.
std::optional<std::string_view> account_refusal(const Account& account);
std::optional<std::string_view> account_refusal(const Context& ctx, std::int32_t account);

class WsSession : public message::Client, public std::enable_shared_from_this<WsSession> {
 public:
  // `sign_in`: the live sign-in of the upgrade's cookie.
  // `place`: the session's place (take_place); closed with 1013 when another takes it.
  WsSession(Stream ws, std::shared_ptr<Context> ctx, orv_app_lib::server::session::SignIn sign_in,
            orv_app_lib::server::accept::ConnectionCap::Slot place = {});
  ~WsSession() override;

  // Runs the session on its strand until it stops.
  void start();
  // From the registry's thread: the frame joins the session's inbox, which its
  // strand takes in order.
  bool deliver(std::shared_ptr<const std::string> text, message::Handoff& handoff) override;
  // Closes the connection (server stop), from any thread.
  void close();

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> join_room(UserId user, UserId app_user);
  // False when the session must stop.
  boost::asio::awaitable<bool> handle_text(std::string text);
  boost::asio::awaitable<bool> handle_join(const orv_events::request::RequestMessage& m);
  boost::asio::awaitable<void> list_rooms();
  // Why the join is refused, if it is, by `account` as read.
  std::optional<std::string_view> join_refusal(const UserId& user, const UserId& app_user,
                                               const Account& account) const;
  // The sign-in and the account read again in the round a second after the
  // round of their last reading; false when the session must close (its
  // close reason is then set).
  bool recheck_account();
  // The timer of `recheck_account`, at the start of its round; closes the session.
  boost::asio::awaitable<void> watch_account();
  // On the strand: moves the inbox to the write queue, and writes the queue in order.
  void drain();
  void write_next();
  // The queue goes, and no more frames are taken.
  void drop_queue();
  // On the strand: the queue is full from queue_limit frames until half of
  // them are written. Meanwhile the reader waits, and a client to which
  // nothing goes out for the stall's length has stopped reading.
  boost::asio::awaitable<void> wait_for_queue();
  void wake_reader();
  void queue_grew();
  void watch_stall(std::chrono::steady_clock::time_point due);
  // Every failed write of the connection: logged unless it is a normal close.
  void fail(const boost::system::error_code& ec, std::string_view what);
  void stop();
  // Ends a session whose client stopped reading or fell too far behind, on its strand.
  void drop_behind(std::size_t unsent, std::string_view why);
  // Every end of the session, on its strand, any number of times: leaves the
  // room and sends the close frame, after the pending write unless `at_once`;
  // the socket goes within kEndDeadline whatever the client does (after the
  // catch-up of drop_behind, which any other end cuts short). The stream's
  // timer is never touched: a read and a write may both be pending.
  void end(const boost::beast::websocket::close_reason& reason, bool at_once = false);
  // The end's first step: the room left, the queue gone, the socket's deadline set.
  void decide_end();
  void set_deadline(std::chrono::steady_clock::duration deadline);
  // Each kQuiet, the close once the reader has caught up.
  void watch_catch_up(std::uint64_t reads);
  void send_close(const boost::beast::websocket::close_reason& reason);
  // Closes the socket; pending operations complete with operation_aborted.
  // `reset` drops what the client has not taken.
  void close_socket(bool reset);

  Stream ws_;
  // The session's strand, for posts from other threads.
  const Stream::executor_type strand_;
  std::shared_ptr<Context> ctx_;
  orv_app_lib::server::session::SignIn sign_in_;
  std::int32_t account_;
  orv_app_lib::server::accept::ConnectionCap::Slot place_;
  UserId user_id_ = UserId::user(0);
  UserId app_user_id_ = UserId::user(0);
  std::uint64_t id_ = 0;
  bool joined_ = false;
  boost::asio::steady_timer recheck_timer_;
  // The bus's sender, taken at the first request: a request waits for room on it.
  std::optional<orv_events::events::Sender> bus_;
  std::chrono::steady_clock::time_point checked_at_ = std::chrono::steady_clock::now();
  std::optional<boost::beast::websocket::close_reason> close_reason_;
  // On the strand: the end decided, the close frame started, the close that
  // waits for the pending write, and the deadline of the connection.
  bool ending_ = false;
  bool closing_ = false;
  std::optional<boost::beast::websocket::close_reason> close_after_write_;
  // The close that waits until the reader has taken what the client sent;
  // the catch-up, until the close frame goes; whether the reader waits for
  // input, and the reads it has started.
  std::optional<boost::beast::websocket::close_reason> close_after_read_;
  bool catching_up_ = false;
  std::chrono::steady_clock::time_point catch_up_until_{};
  bool reading_ = false;
  std::uint64_t reads_ = 0;
  boost::asio::steady_timer catch_up_timer_;
  boost::asio::steady_timer end_timer_;

  // Frames handed over by the registry's thread, in order, and whether a
  // drain of them is on its way to the strand.
  std::mutex inbox_mu_;
  std::vector<std::shared_ptr<const std::string>> inbox_;
  bool drain_due_ = false;
  // On the strand: the inbox as last taken (its room kept), and the frames
  // not yet written, the one being written first.
  std::vector<std::shared_ptr<const std::string>> taken_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool closed_ = false;
  // On the strand: the reader waits for room in the queue; the queue is full
  // since `full_since_`, and a frame of it last went out at `written_at_`.
  Wake room_;
  bool reader_waiting_ = false;
  bool full_ = false;
  bool stall_watched_ = false;
  std::chrono::steady_clock::time_point full_since_{};
  std::chrono::steady_clock::time_point written_at_{};
  boost::asio::steady_timer stall_timer_;
  // What the registry's thread reads: the session takes no more frames, and
  // the frames handed over and not yet written.
  std::atomic<bool> refusing_{false};
  std::atomic<std::size_t> unsent_{0};
};

}  // namespace orv_ws::session
