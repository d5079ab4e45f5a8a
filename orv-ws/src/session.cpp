/*
 * Serves one upgraded connection with coroutines and callbacks on a single strand. Inward, `run`
 * reads messages and passes them to `handle_text`, which joins rooms or hands requests to the
 * state. Outward, `deliver` puts frames in the inbox from another thread, `drain` moves them to
 * the queue and `write_next` writes them one at a time. The two are coupled: a full queue pauses
 * the reader, and a client that stays behind is dropped. A decided end leaves the room, discards
 * the queue and sets a deadline for the socket. Sessions share a Context, whose `mu` guards the
 * open list and whose `round_mu` guards the account readings.
 */
#include "session.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "common/types/user_json.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_entity/user.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_events/request/messages.hpp"
#include "orv_events/response.hpp"
#include "orv_util/log.hpp"
#include "orv_util/trim.hpp"
#include "registry.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_ws::session");

namespace orv_ws::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using orv_events::request::Request;
using orv_events::request::RequestMessage;

namespace {
// 1,048,576 bytes: a message of exactly this size is handled, one byte more ends the session.
// `run` asks for at most 65,536 bytes at a time and never past limit + 1: with 1,048,000 bytes
// buffered it asks for 577.
constexpr std::size_t kMaxMessage = 1 << 20;

std::string_view trim(std::string_view s) { return orv_util::trim_white_space(s); }

std::string request_debug(const RequestMessage& m) {
  return "RequestMessage { request: " + common::json::quote(m.request) + ", payload: " + common::json::dump(m.payload) +
         " }";
}

// The source of the limited lines a client's messages cause.
std::string log_source(Stream& ws) {
  // Once the socket has no peer, `remote_endpoint` fails and the plain text below serves as the
  // source, so such lines share one limit.
  boost::system::error_code ec;
  const auto peer = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
  if (ec) return "WebSocket session";
  return "WebSocket session " + peer.address().to_string() + ":" + std::to_string(peer.port());
}

// A completion that continues the handler starting its operation: when the
// operation is done at once, it runs next on this thread instead of waking
// another worker for it.
template <class F>
struct Continuation {
  F f;
  template <class... A>
  void operator()(A&&... a) {
    f(std::forward<A>(a)...);
  }
  // Asio finds this hook by argument-dependent lookup. The wrapper names no executor of its own,
  // so the completion runs on the stream's executor, the session's strand.
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};
template <class F>
Continuation(F) -> Continuation<F>;

// Ends brought about by the peer, the network or this side's own close; they are not logged as
// errors. `operation_aborted` is what a pending read or write gets when `close_socket` runs.
bool ordinary_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == beast::error::timeout || ec == asio::error::broken_pipe;
}
}  // namespace

// A failed read and a missing row both come back empty, so a database error refuses the account
// instead of letting it pass. Ids of zero or below are never looked up.
Account read_account(const Context& ctx, std::int32_t account) {
  if (!ctx.db || account <= 0) return std::nullopt;
  auto row = orv_app_lib::db::user::get_user_by_id_from_db(*ctx.db, account);
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

// Rounds down to a tenth of a second: 12.37 s gives 12.3 s.
std::chrono::steady_clock::time_point check_round(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::time_point(std::chrono::floor<CheckRound>(t.time_since_epoch()));
}

Account account_in_round(Context& ctx, std::int32_t account, std::chrono::steady_clock::time_point round) {
  // Held through the database read on purpose: other sessions of the round wait here for the one
  // result instead of each sending its own statement.
  std::lock_guard lock(ctx.round_mu);
  // The round only moves forward; a caller with an older round gets the newer reading.
  if (ctx.round < round) {
    ctx.round = round;
    ctx.round_accounts.clear();
    std::vector<std::int32_t> ids;
    for (const auto& a : ctx.places->outers()) {
      std::int32_t id = 0;
      // The outer keys are account ids written as decimal text by `take_place`; a key that is not
      // a positive number to its last character is skipped.
      const auto [end, bad] = std::from_chars(a.data(), a.data() + a.size(), id);
      if (bad == std::errc{} && end == a.data() + a.size() && id > 0) ids.push_back(id);
    }
    // Without a database every account is not found; a failed read leaves
    // each session of the round to read its own.
    auto rows = ctx.db ? orv_app_lib::db::user::get_users_by_ids_from_db(*ctx.db, ids)
                       : orv_entity::DbResult<std::vector<orv_entity::user::Model>>(
                             std::vector<orv_entity::user::Model>{});
    if (rows) {
      // Every id asked for gets an empty entry first, so an account without a row is known as
      // missing. With ids 3 and 7 and a row for 7 alone, 3 stays empty and is not read again
      // below.
      for (auto a : ids) ctx.round_accounts.emplace(a, std::nullopt);
      for (auto& row : *rows) ctx.round_accounts[row.id] = std::move(row);
    }
  }
  auto it = ctx.round_accounts.find(account);
  // An account without a counted session is read alone.
  if (it == ctx.round_accounts.end()) it = ctx.round_accounts.emplace(account, read_account(ctx, account)).first;
  // Returned as a copy made under the lock, since the next round clears the map.
  return it->second;
}

std::optional<std::string_view> account_refusal(const Account& account) {
  // Tested first, as the next line reads through `account`. A `locked` that is unset counts as not
  // locked.
  if (!account) return "account not found";
  if (account->locked == true) return "account locked";
  return std::nullopt;
}

std::optional<std::string_view> account_refusal(const Context& ctx, std::int32_t account) {
  return account_refusal(read_account(ctx, account));
}

orv_app_lib::server::accept::ConnectionCap::Slot take_place(Context& ctx,
                                                            const orv_app_lib::server::session::SignIn& sign_in) {
  std::string key = sign_in.ledger;
  // The zero byte keeps pairs apart: ledger "ab" with id "c" and ledger "a" with id "bc" would
  // otherwise both give "abc". `push_back` is needed because appending the literal "\0" adds
  // nothing.
  key.push_back('\0');
  key += sign_in.id;
  return ctx.places->try_reserve({std::to_string(sign_in.account), std::move(key)});
}

// `ws_` is initialised first, and the strand, timers and channel take their executor from it; the
// parameter `ws` has been moved from by then.
WsSession::WsSession(Stream ws, std::shared_ptr<Context> ctx, orv_app_lib::server::session::SignIn sign_in,
                     orv_app_lib::server::accept::ConnectionCap::Slot place)
    : ws_(std::move(ws)),
      strand_(ws_.get_executor()),
      ctx_(std::move(ctx)),
      sign_in_(std::move(sign_in)),
      account_(sign_in_.account),
      place_(std::move(place)),
      recheck_timer_(ws_.get_executor()),
      catch_up_timer_(ws_.get_executor()),
      end_timer_(ws_.get_executor()),
      room_(ws_.get_executor(), 1),
      stall_timer_(ws_.get_executor()) {
  std::lock_guard lock(ctx_->mu);
  // No shared_ptr owns the object yet, so `weak_from_this` would be empty here; `run` fills the
  // entry in. The placeholder already counts as open, so the server's stop waits for this session
  // too.
  ctx_->open[this] = std::weak_ptr<WsSession>();
}

WsSession::~WsSession() {
  std::lock_guard lock(ctx_->mu);
  ctx_->open.erase(this);
  // The last session out reports to the server's stop. The promise is then cleared, as a second
  // `set_value` would throw.
  if (ctx_->open.empty() && ctx_->all_closed) {
    ctx_->all_closed->set_value();
    ctx_->all_closed.reset();
  }
}

// The session must already be owned by a shared_ptr, or `shared_from_this` throws.
void WsSession::start() {
  // From now on another session may take its place: this one is told to try again later.
  place_.closable(strand_, [w = weak_from_this()] {
    // A weak reference: a strong one would keep the session alive for as long as the callback is
    // held.
    if (auto self = w.lock()) self->end(websocket::close_reason(websocket::close_code::try_again_later));
  });
  (void)place_.waiting();
  // The completion handler owns the session until its loop ends.
  asio::co_spawn(ws_.get_executor(), run(),
                 [self = shared_from_this(), escaped = orv_util::LogEscaped(ORV_LOG, "WebSocket session")](
                     const std::exception_ptr& e) { escaped(e); });
}

asio::awaitable<void> WsSession::run() {
  {
    std::lock_guard lock(ctx_->mu);
    ctx_->open[this] = weak_from_this();
  }
  ws_.text(true);
  // Messages are measured below: the stream's own refusal of a long one waits
  // for the pending write, which a client that stopped reading never ends.
  ws_.read_message_max(0);
  // A close frame is answered here with its code and reason (the stream's own
  // answer would carry the code alone, and then finds the close sent).
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    auto reason = ws_.reason();
    // A close frame without a body has the code `none`; it is answered as a normal close.
    if (reason.code == websocket::close_code::none) reason = websocket::close_reason(websocket::close_code::normal);
    end(reason, true);
  });
  ORV_LOG->debug("WsSession started...");
  // Runs beside the read loop on the same strand, so the two take turns at their waits and need no
  // lock between them.
  asio::co_spawn(ws_.get_executor(), watch_account(),
                 [self = shared_from_this(), escaped = orv_util::LogEscaped(ORV_LOG, "WebSocket account watch")](
                     const std::exception_ptr& e) { escaped(e); });
  // Every session starts in the room of user 0, which gives it an id before its first message.
  // `joined_` stays false until a join request succeeds.
  co_await join_room(UserId::user(0), UserId::user(0));
  beast::flat_buffer buf;
  for (;;) {
    // Nothing more is read while the client's queue is full.
    co_await wait_for_queue();
    // One byte past the limit tells a message that is too long.
    const std::size_t room = std::min<std::size_t>(kMaxMessage + 1 - buf.size(), 64 * 1024);
    reading_ = true;
    ++reads_;
    const auto [ec, n] = co_await ws_.async_read_some(buf, room, asio::as_tuple(asio::use_awaitable));
    reading_ = false;
    // A client closed for not reading still sending: its messages are read on.
    if (catching_up_ && !ec)
      set_deadline(std::min<std::chrono::steady_clock::duration>(kEndDeadline,
                                                                 catch_up_until_ - std::chrono::steady_clock::now()));
    if (ec) {
      if (!ordinary_end(ec)) ORV_LOG->error("Error: {}", ec.message());
      break;
    }
    // Checked after each piece, not only at a message's end, so an endless message cannot fill the
    // memory.
    if (buf.size() > kMaxMessage) {
      ORV_LOG->error("Error: {}", boost::system::error_code(websocket::error::message_too_big).message());
      close_reason_ = websocket::close_reason(websocket::close_code::too_big);
      break;
    }
    // Pieces gather in `buf` until the message is whole. A binary message is then dropped without
    // an answer and the session goes on.
    if (!ws_.is_message_done()) continue;
    if (!ws_.got_text()) {
      buf.consume(buf.size());
      continue;
    }
    std::string text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    if (!co_await handle_text(std::move(text))) break;
  }
  // A reason set by the account check or the size limit comes first, then the close waiting for
  // the catch-up. A refused join sets neither, so it closes with the normal code.
  end(close_reason_       ? *close_reason_
      : close_after_read_ ? *close_after_read_
                          : websocket::close_reason(websocket::close_code::normal));
  // With no close frame under way, the connection is done with.
  if (!closing_ && !close_after_write_) close_socket(false);
}

// Reached from `end` and `drop_behind`, possibly several times; `ending_` makes sure the room is
// left and the deadline set once.
void WsSession::decide_end() {
  if (ending_) return;
  ending_ = true;
  stop();
  set_deadline(kEndDeadline);
}

void WsSession::set_deadline(std::chrono::steady_clock::duration deadline) {
  // Setting a new expiry cancels the pending wait, whose handler then gets an error and does
  // nothing. In the catch-up `run` moves the deadline after each read: with 0.4 s of kCatchUp left
  // it is min(1 s, 0.4 s) = 0.4 s.
  end_timer_.expires_after(deadline);
  end_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->close_socket(true);
  });
}

void WsSession::end(const websocket::close_reason& reason, bool at_once) {
  decide_end();
  // Another end cuts the catch-up short.
  if (close_after_read_) {
    // Once this is empty, the next tick of `watch_catch_up` does nothing. That method empties it
    // before calling `end` itself, so there `catching_up_` stays set and `send_close` starts a
    // fresh deadline.
    close_after_read_.reset();
    catching_up_ = false;
  }
  // A close frame between the parts of a message would end it half sent.
  if (writing_ && !at_once) {
    // The first reason to wait is kept. `decide_end` has emptied the queue, so just the frame
    // being written is still ahead of it; `write_next` then sends the close.
    if (!close_after_write_) close_after_write_ = reason;
    return;
  }
  send_close(reason);
}

void WsSession::send_close(const websocket::close_reason& reason) {
  // A stream takes one close: later calls, and calls after the peer's close is complete, do
  // nothing.
  if (closing_ || !ws_.is_open()) return;
  closing_ = true;
  // From the close frame on the stream reads nothing more for the session.
  if (std::exchange(catching_up_, false)) set_deadline(kEndDeadline);
  ws_.async_close(reason, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) self->fail(ec, "close");
    self->close_socket(false);
  });
}

void WsSession::close_socket(bool reset) {
  end_timer_.cancel();
  auto& stream = beast::get_lowest_layer(ws_);
  // May be called again by the deadline, the close handler or the end of `run`; a closed socket is
  // left alone.
  if (!stream.socket().is_open()) return;
  boost::system::error_code ignored;
  // Linger with zero seconds makes the close a reset, discarding unsent data. Without it the
  // system would go on trying to send to a client that takes nothing.
  if (reset) stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream.close();
}

bool WsSession::recheck_account() {
  const auto now = std::chrono::steady_clock::now();
  if (close_reason_) return false;
  const auto round = check_round(now);
  // Called for every message and by the timer, but reads at most once a second. Last checked at
  // 12.37 s, round 12.3: a call at 13.29 s falls in round 13.2 and passes unread, one at 13.31 s
  // falls in round 13.3 and reads.
  if (round < check_round(checked_at_) + std::chrono::seconds(1)) return true;
  checked_at_ = now;
  std::optional<std::string_view> refusal;
  // Having no sessions object counts as an ended sign-in.
  if (!ctx_->sessions || !ctx_->sessions->ledger().live(sign_in_)) {
    refusal = "session ended";
  } else if (joined_) {
    // As a join now: another user's room stays open to an administrator only.
    refusal = join_refusal(user_id_, app_user_id_, account_in_round(*ctx_, account_, round));
  } else {
    refusal = account_refusal(account_in_round(*ctx_, account_, round));
  }
  if (!refusal) return true;
  ORV_LOG->warn("Closing WebSocket session of account {} in room {}: {}", account_, user_id_.to_string(), *refusal);
  close_reason_ = websocket::close_reason(websocket::close_code::policy_error, std::string(*refusal));
  return false;
}

asio::awaitable<void> WsSession::watch_account() {
  for (;;) {
    // Computed anew each time: if a message brought on the check meanwhile, `checked_at_` has
    // moved, `recheck_account` returns true at once and the timer is set for the later round.
    recheck_timer_.expires_at(check_round(checked_at_) + std::chrono::seconds(1));
    const auto [ec] = co_await recheck_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // `stop` cancels the timer; `closed_` covers a timer that had already fired when the cancel
    // came.
    if (ec || closed_) co_return;
    if (recheck_account()) continue;
    // The pending read ends once the close handshake is done.
    end(*close_reason_);
    co_return;
  }
}

void WsSession::stop() {
  // Set before the queue goes: `drop_queue` wakes the reader, and a `drain` still on its way must
  // find the session closed.
  closed_ = true;
  drop_queue();
  recheck_timer_.cancel();
  stall_timer_.cancel();
  ctx_->registry->leave({user_id_, id_});
  ORV_LOG->debug("WsSession closed for {} in room {}", id_, user_id_.to_string());
}

void WsSession::close() {
  // Posted because the caller is on another thread; the reference keeps the session alive until
  // the strand gets to it.
  asio::post(strand_,
             [self = shared_from_this()] { self->end(websocket::close_reason(websocket::close_code::going_away)); });
}

bool WsSession::deliver(std::shared_ptr<const std::string> text, message::Handoff& handoff) {
  if (refusing_.load(std::memory_order_acquire)) return false;
  const auto unsent = unsent_.load(std::memory_order_relaxed);
  // With a queue limit of 1024 this is 4096 frames. Refusing starts right here, before the strand
  // has acted, so later frames are turned away in the meantime.
  if (unsent >= kQueuesBehind * ctx_->queue_limit) {
    refusing_.store(true, std::memory_order_release);
    asio::post(strand_, [self = shared_from_this(), unsent] { self->drop_behind(unsent, "fallen behind"); });
    return false;
  }
  // Counted before the frame can be seen by the strand; the other order could let the strand
  // subtract it first and wrap the unsigned count.
  unsent_.fetch_add(1, std::memory_order_relaxed);
  {
    // The inbox and `drain_due_` change under one lock, here and in `drain`. The first frame
    // orders a drain and those after it join in, so no frame is left without one and a burst costs
    // a single step.
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(std::move(text));
    // A drain on its way takes this frame too.
    if (std::exchange(drain_due_, true)) return true;
  }
  // On the workers' loop the drain runs at once when the strand is free.
  auto step = [self = shared_from_this()] { asio::dispatch(self->strand_, [self] { self->drain(); }); };
  // The steps are only collected; the caller runs them. The loop is chosen by the first client
  // that adds a step, with this strand as the fallback when no pool is set.
  if (!handoff.loop) handoff.loop = ctx_->pool ? ctx_->pool : asio::any_io_executor(strand_);
  handoff.steps.emplace_back(std::move(step));
  return true;
}

void WsSession::drop_behind(std::size_t unsent, std::string_view why) {
  // The call was posted, so another end may have come first.
  if (closed_) return;
  ORV_LOG->warn("Closing WebSocket session {} in room {}: {}, {} frames unsent", id_, user_id_.to_string(), why,
                unsent);
  // Try again later: the browser reconnects. What the client has sent is
  // read and handled first, as the close frame ends what the stream reads.
  decide_end();
  close_after_read_ = websocket::close_reason(websocket::close_code::try_again_later);
  catching_up_ = true;
  // The limit for the whole catch-up, however steadily the client sends.
  catch_up_until_ = std::chrono::steady_clock::now() + kCatchUp;
  watch_catch_up(reads_);
}

void WsSession::watch_catch_up(std::uint64_t reads) {
  catch_up_timer_.expires_after(kQuiet);
  catch_up_timer_.async_wait([self = shared_from_this(), reads](const boost::system::error_code& ec) {
    if (ec || !self->close_after_read_) return;
    // One read waiting a whole tick: the client has sent nothing more.
    if (self->reading_ && self->reads_ == reads) {
      const auto reason = *std::exchange(self->close_after_read_, std::nullopt);
      self->end(reason);
      return;
    }
    self->watch_catch_up(self->reads_);
  });
}

void WsSession::drop_queue() {
  // First of all, so that `deliver` stops adding frames while the two queues are emptied.
  refusing_.store(true, std::memory_order_release);
  std::size_t dropped = queue_.size();
  queue_.clear();
  {
    std::lock_guard lock(inbox_mu_);
    dropped += inbox_.size();
    inbox_.clear();
  }
  // Subtracts what was dropped rather than storing zero: a `deliver` in progress may have counted
  // a frame it has not put in the inbox yet.
  unsent_.fetch_sub(dropped, std::memory_order_relaxed);
  full_ = false;
  // A reader paused by the full queue would otherwise stay asleep, and the catch-up could not read
  // on.
  wake_reader();
}

void WsSession::drain() {
  {
    std::lock_guard lock(inbox_mu_);
    // The lock is held for a swap alone. `taken_` is empty here, as both ways out of this method
    // clear it.
    taken_.swap(inbox_);
    drain_due_ = false;
  }
  // A frame that passed the check in `deliver` just before `drop_queue` ends up here; it is
  // uncounted and discarded.
  if (closed_) {
    unsent_.fetch_sub(taken_.size(), std::memory_order_relaxed);
    taken_.clear();
    return;
  }
  for (auto& text : taken_) queue_.push_back(std::move(text));
  taken_.clear();
  queue_grew();
  // The stream allows one write at a time. The write under way goes on to the new frames when it
  // completes.
  if (writing_) return;
  writing_ = true;
  write_next();
}

void WsSession::queue_grew() {
  // The count includes frames still in the inbox. With a limit of 1024 the queue is full at 1024
  // and stays so until 512 are left.
  if (full_ || unsent_.load(std::memory_order_relaxed) < ctx_->queue_limit) return;
  full_ = true;
  full_since_ = std::chrono::steady_clock::now();
  // A watch still running from an earlier full spell is enough: it works out its due time again
  // when it fires.
  if (!stall_watched_) watch_stall(full_since_ + ctx_->stall);
}

void WsSession::watch_stall(std::chrono::steady_clock::time_point due) {
  stall_watched_ = true;
  stall_timer_.expires_at(due);
  stall_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->stall_watched_ = false;
    if (ec || self->closed_ || !self->full_) return;
    // Full, and nothing written, for the stall's length.
    const auto stalled_at = std::max(self->full_since_, self->written_at_) + self->ctx_->stall;
    if (std::chrono::steady_clock::now() < stalled_at) {
      self->watch_stall(stalled_at);
      return;
    }
    self->drop_behind(self->unsent_.load(std::memory_order_relaxed), "not reading");
  });
}

asio::awaitable<void> WsSession::wait_for_queue() {
  // Tests again after each wake-up, since the queue may have filled up once more before the reader
  // resumes.
  while (!closed_ && full_) {
    reader_waiting_ = true;
    (void)co_await room_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

void WsSession::wake_reader() {
  // At most one wake-up per wait. It goes into the channel's one slot, so it is not lost if the
  // receive is not yet in place.
  if (!std::exchange(reader_waiting_, false)) return;
  (void)room_.try_send(boost::system::error_code{});
}

void fail(const boost::system::error_code& ec, std::string_view what, std::string_view source) {
  if (!ec || ordinary_end(ec)) return;
  orv_util::log::from_source(*ORV_LOG, spdlog::level::err, source, "WebSocket {} failed: {}", what, ec.message());
}

void WsSession::fail(const boost::system::error_code& ec, std::string_view what) {
  // Qualified, as the member of the same name hides the free function.
  session::fail(ec, what, log_source(ws_));
}

void WsSession::write_next() {
  if (queue_.empty()) {
    writing_ = false;
    if (auto reason = std::exchange(close_after_write_, std::nullopt)) send_close(*reason);
    return;
  }
  // The handler holds its own reference, as `drop_queue` may clear the queue while this text is
  // being written.
  auto front = queue_.front();
  auto done = [self = shared_from_this(), front](const boost::system::error_code& ec, std::size_t) {
    if (ec) {
      self->fail(ec, "write");
      // After a failed write nothing more can go out. With no end decided yet, the closing is left
      // to `run`.
      self->closed_ = true;
      self->drop_queue();
      self->writing_ = false;
      // The close that waited for this write has nothing to go on.
      if (self->ending_) {
        self->close_after_write_.reset();
        self->close_socket(false);
      }
      return;
    }
    // Empty when `drop_queue` ran during the write. It already took this frame off the count, so
    // it must not be subtracted twice.
    if (!self->queue_.empty()) {
      self->queue_.pop_front();
      const auto unsent = self->unsent_.fetch_sub(1, std::memory_order_relaxed) - 1;
      if (self->full_) {
        self->written_at_ = std::chrono::steady_clock::now();
        // Waiting for half the limit, not for one free place, keeps the reader from stopping and
        // starting with every frame.
        if (unsent <= self->ctx_->queue_limit / 2) {
          self->full_ = false;
          self->wake_reader();
        }
      }
    }
    self->write_next();
  };
  // Always started from a handler on the session's strand.
  ws_.async_write(asio::buffer(*front), Continuation{std::move(done)});
}

asio::awaitable<void> WsSession::join_room(UserId user, UserId app_user) {
  // The old room is left before the new one is asked for, using the id that belongs to it.
  ctx_->registry->leave({user_id_, id_});
  // No handle is kept across the wait: the initiation runs as plain code.
  const std::uint64_t id = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::uint64_t)>(
      [this, user, app_user](auto handler) {
        std::shared_ptr<WsSession> self = shared_from_this();
        ctx_->registry->join(message::JoinRoom{user, app_user, self}, ctx_->state,
                             [ex = ws_.get_executor(), h = std::move(handler)](std::uint64_t cid) mutable {
                               // The registry answers on its own thread; posting to the stream's
                               // executor resumes the coroutine on the strand.
                               asio::post(ex, [h = std::move(h), cid]() mutable { std::move(h)(cid); });
                             });
      },
      asio::use_awaitable);
  id_ = id;
  user_id_ = user;
  app_user_id_ = app_user;
  // Ended while joining: the room it joined is left at once.
  if (ending_) ctx_->registry->leave({user_id_, id_});
}

asio::awaitable<void> WsSession::list_rooms() {
  const std::vector<UserId> rooms =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::vector<UserId>)>(
          [this](auto handler) {
            ctx_->registry->list_rooms(
                [ex = ws_.get_executor(), h = std::move(handler)](std::vector<UserId> ids) mutable {
                  asio::post(ex, [h = std::move(h), ids = std::move(ids)]() mutable { std::move(h)(std::move(ids)); });
                });
          },
          asio::use_awaitable);
  // On the strand already: the pushes run here.
  message::Handoff here;
  // One frame per room. Unless a drain is already due, the first frame adds a step and the rest
  // join it, so five rooms still make one drain.
  for (const auto& u : rooms) deliver(std::make_shared<const std::string>(u.to_string()), here);
  for (const auto& step : here.steps) step();
}

std::optional<std::string_view> WsSession::join_refusal(const UserId& user, const UserId& app_user,
                                                        const Account& account) const {
  // The sign test comes first because the cast would turn a negative account into a huge user
  // number. `app_user` must be the session's own account, for administrators too.
  if (account_ <= 0 || app_user != UserId::user(static_cast<std::uint64_t>(account_)))
    return "not the session's account";
  if (!account) return "account not found";
  if (account->locked.value_or(false)) return "account locked";
  if (orv_entity::user::is_admin(account->role)) return std::nullopt;
  // Account 7 without the administrator role may enter room 7 and lab rooms; room 8 is refused.
  if (user.is_lab() || user == UserId::user(static_cast<std::uint64_t>(account_))) return std::nullopt;
  return "room not allowed";
}

asio::awaitable<bool> WsSession::handle_join(const RequestMessage& m) {
  auto join = common::json::from_value<orv_events::request::messages::JoinMessage>(m.payload);
  if (!join) {
    ORV_LOG->info("Refused join of room {} by account {} (app_user_id {}): unreadable join", "?", account_, "?");
    co_return false;
  }
  // Reads the account afresh rather than from the round, so a lock set a moment ago already
  // counts.
  if (auto refusal = join_refusal(join->user_id, join->app_user_id, read_account(*ctx_, account_))) {
    ORV_LOG->info("Refused join of room {} by account {} (app_user_id {}): {}", join->user_id.to_string(), account_,
                  join->app_user_id.to_string(), *refusal);
    co_return false;
  }
  co_await join_room(join->user_id, join->app_user_id);
  joined_ = true;
  // The account has just been read, so the next check falls due a second from now. From here on it
  // applies the join rules instead of the lock test alone.
  checked_at_ = std::chrono::steady_clock::now();
  co_return true;
}

asio::awaitable<bool> WsSession::handle_text(std::string text) {
  // A view into `text`, which lives in the coroutine's frame across the waits. The log lines below
  // quote it because `req` has been moved into the dispatch.
  const auto trimmed = trim(text);
  // Text that cannot be read as a request leaves this default in place and takes the same path as
  // the others.
  RequestMessage req{"", nullptr};
  if (auto v = common::json::parse(trimmed)) {
    if (auto r = common::json::from_value<RequestMessage>(*v)) req = std::move(*r);
  }
  ORV_LOG->debug("{}", request_debug(req));
  // Before anything is acted on, so a sign-in that ended stops the session at its next due check
  // even while messages keep coming.
  if (!recheck_account()) co_return false;
  auto name = orv_events::request::from_str(req.request);
  if (!name) {
    orv_util::log::from_source(*ORV_LOG, spdlog::level::err, log_source(ws_), "Request Error: {}",
                               name.error().debug());
    // True keeps the session open: an unknown, premature or failed request is logged and the
    // client may go on.
    co_return true;
  }
  switch (*name) {
    case Request::Join: co_return co_await handle_join(req);
    case Request::ListRooms: co_await list_rooms(); co_return true;
    default: break;
  }
  // Join and ListRooms were dealt with above, so a device refresh is the one other request served
  // before a join.
  if (!joined_ && *name != Request::RefreshDevices) {
    orv_util::log::from_source(*ORV_LOG, spdlog::level::err, log_source(ws_), "Request ignored before join: {}",
                               common::json::quote(trimmed));
    co_return true;
  }
  // What a request publishes waits while a receiver that serves the bus is far behind.
  if (!bus_) bus_ = ctx_->state->channels().sender;
  if (!bus_->has_room()) co_await orv_events::broadcast::async_wait_room(*bus_, asio::use_awaitable);
  // Taken after the wait for the bus, directly before the dispatch that uses it.
  const server::Origin origin{user_id_, app_user_id_};
  // Every request in line, in the order read; the refresh's own result is not used.
  auto result = ctx_->state->dispatch(*name, std::move(req), origin, ctx_->queue);
  // Two levels: an empty outer result means no action exists for the request, while the inner one
  // carries the action's own error.
  if (!result) {
    orv_util::log::from_source(*ORV_LOG, spdlog::level::err, log_source(ws_), "Unimplemented action: {}",
                               common::json::quote(trimmed));
    co_return true;
  }
  if (!*result && *name != Request::RefreshDevices) {
    const auto& err = result->error();
    orv_util::log::from_source(*ORV_LOG, spdlog::level::err, log_source(ws_), "Response Error: {}", err);
    auto frame =
        orv_events::response::ResponseMessage{orv_events::response::Response::Error, common::json::Json(err)}.to_text();
    if (!frame) {
      ORV_LOG->error("{}", frame.error().debug());
      co_return true;
    }
    // The error frame travels over the bus, addressed to the room in `user_id_`, instead of going
    // straight into this session's queue.
    auto ch = ctx_->state->channels();
    auto sent = orv_events::events::send(ch.sender,
                                         orv_events::events::messages::TxWebSocketMessage{user_id_, std::move(*frame)});
    if (!sent) ORV_LOG->error("{}", sent.error().debug());
  }
  co_return true;
}

}  // namespace orv_ws::session
