/*
 * Keeps the rooms and their connections, and fans each frame out to the connections of one room.
 * The first join of a user creates the room and starts its coroutines, which send through the same
 * fan-out as outside callers; the last leave aborts them and removes the room. Public calls post
 * to the loop, and the steps behind them touch the map directly, so they must run on that loop.
 * The coroutines hold their task by shared_ptr but the registry by plain reference or pointer, so
 * they check the abort flag after each wait, before using it.
 */
#include "registry.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "orv_events/broadcast_asio.hpp"
#include "orv_events/response.hpp"
#include "orv_util/check.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_ws::server");

namespace orv_ws::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Shared by the room, which aborts it, and the coroutines, which wait on its timer. It may outlive
// the room until those coroutines have returned.
struct RoomTask {
  explicit RoomTask(asio::io_context& ioc) : timer(ioc) {}
  virtual ~RoomTask() = default;
  // The flag is set before the cancel because a wait that has already completed still resumes
  // without an error; the coroutine then sees the flag. Calling this twice does no harm.
  void abort() {
    aborted = true;
    timer.cancel();
    ended();
  }
  virtual void ended() {}

  // The next tick: every interval from the first; one that fell a whole
  // interval behind starts a new schedule.
  void schedule_next(std::chrono::milliseconds interval) {
    auto next = timer.expiry() + interval;
    const auto now = Clock::now();
    // With a 100 ms interval and an expiry at 1000, the next tick is 1100. At 1150 that stands and
    // fires at once, keeping the rhythm; at 1250 the tick after it, 1200, is also past, so the
    // schedule restarts at 1250.
    if (next + interval < now) next = now;
    timer.expires_at(next);
  }

  asio::steady_timer timer;
  bool aborted = false;
};

namespace {

namespace ev = orv_events::events;

// Clients 5 and 9 with a live task give "{5, 9}, Some(LiveTask)".
std::string clients_debug(const Room& room) {
  std::string s = "{";
  bool first = true;
  for (const auto& [id, c] : room.clients) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(id);
  }
  s += "}";
  s += room.live ? ", Some(LiveTask)" : ", None";
  return s;
}

// Decides both whether a new room gets timed tasks and whether an emptied room is removed, so the
// two stay in step. User number 0 has neither.
bool has_tasks(const UserId& u) { return u.is_lab() || u.number() != 0; }

// Logs the start and end of a timed task's publishing identity.
void announce_task() {
  orv_util::log::logger("orv_ws::recurring")->debug("RecurringTask Actor is alive...");
  orv_util::log::logger("orv_ws::recurring")->debug("RecurringTask Actor is stopped...");
}

// The user's live record as "setup_refreshed", the first at once, then every
// interval. An unchanged record goes out as the frame built before.
asio::awaitable<void> live_push(std::shared_ptr<RoomTask> task, WsServer& reg, UserId user,
                                std::shared_ptr<const StateLink> state, std::chrono::milliseconds interval) {
  std::string last_live;
  std::shared_ptr<const std::string> last_frame;
  task->timer.expires_at(Clock::now());
  for (;;) {
    const auto [ec] = co_await task->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || task->aborted) co_return;
    // An empty outer optional means no state to read; a filled one holds either the record's text
    // or an error. Neither case ends the task, and the next tick tries again.
    auto live = state ? state->live_stream(user) : std::nullopt;
    if (!live) {
      ORV_LOG->debug("No user state!");
    } else if (!*live) {
      ORV_LOG->error("Error: {}", live->error());
    } else {
      // The null check lets the first record through even if its text equals the still empty
      // last_live. The frame is built before the text is moved away.
      if (!last_frame || **live != last_live) {
        last_frame = std::make_shared<const std::string>(orv_events::response::frame_text("setup_refreshed", **live));
        last_live = std::move(**live);
      }
      reg.send_ws_message(user, last_frame);
    }
    ORV_LOG->debug("room {}: tick...", user.to_string());
    task->schedule_next(interval);
  }
}

struct RecordableTask final : RoomTask {
  RecordableTask(asio::io_context& ioc, const StateLink& state)
      : RoomTask(ioc), rx(state.channels().receiver.resubscribe()) {
    // Woken for what it forwards at once; the recorded values wait in the
    // ring for the tick, unless half the ring is behind.
    rx.serve(ev::kind_bits({ev::GlobalEvent::Kind::TxWebSocket}));
  }
  // The pending receive ends with the task.
  void ended() override {
    // Ends the pending receive through the cancellation slot bound when the coroutine was spawned;
    // the timer's cancel does not reach it.
    rx.pace_publishers(false);
    stop_receiving.emit(asio::cancellation_type::terminal);
  }

  // Forwards a TxWebSocket frame of the user at once and keeps its recorded values.
  void take(const ev::GlobalEvent& e) {
    namespace m = ev::messages;
    if (const auto* tx = e.get<m::TxWebSocketMessage>()) {
      if (tx->user_id == user) reg->send_ws_message(user, std::make_shared<const std::string>(tx->payload));
    } else if (const auto* d = e.get<m::DeviceRecordableUpdatedMessage>()) {
      // One one-entry object per device, in the event's order, as many events of one entry each would give.
      if (d->user_id == user)
        for (const auto& [id, values] : d->data) batch.add_device(id, values);
    } else if (const auto* u = e.get<m::UserRecordableUpdatedMessage>()) {
      if (u->user_id == user) batch.add_user(u->data);
    }
  }

  // Lag is only logged, and reading goes on. A closed channel sets the flag that ends both the
  // receive loop and the draining in tick(); an empty result changes nothing.
  void received(const orv_events::broadcast::RecvResult<ev::GlobalEvent>& r) {
    using S = orv_events::broadcast::RecvStatus;
    if (r.status == S::Ok) {
      take(*r.value);
    } else if (r.status == S::Lagged) {
      orv_util::log::from_source(*ORV_LOG, spdlog::level::err, "event bus receiver of the WebSocket server",
                                 "Error Lagged({})", r.missed);
    } else if (r.status == S::Closed) {
      ORV_LOG->error("Error Closed");
      closed = true;
    }
  }

  // The recorded values collected since the last tick as one "recordables_updated".
  void tick() {
    // What waits in the ring since the last event that woke the task.
    for (auto r = rx.try_recv(); !closed && r.status != orv_events::broadcast::RecvStatus::Empty; r = rx.try_recv())
      received(r);
    // An interval without recorded values sends no frame.
    if (batch.empty()) return;
    reg->send_ws_message(user, std::make_shared<const std::string>(
                                   orv_events::response::frame_text("recordables_updated", batch.take_text())));
  }

  // Set right after construction, before the coroutines are spawned; take() and tick() rely on
  // both reg and user.
  WsServer* reg = nullptr;
  UserId user = UserId::user(0);
  ev::Receiver rx;
  orv_events::response::RecordablesBatch batch;
  bool closed = false;
  asio::cancellation_signal stop_receiving;
};

// The task's two coroutines, on the registry's loop, one step at a time: the
// events as they come, and the tick that sends what they collected.
asio::awaitable<void> recordable_events(std::shared_ptr<RecordableTask> task) {
  while (!task->closed && !task->aborted) {
    auto r = co_await orv_events::broadcast::async_recv(task->rx, asio::use_awaitable);
    // The task may have been aborted while the receive was pending, so its result is dropped
    // without touching the registry.
    if (task->aborted) co_return;
    task->received(r);
  }
}

// Runs on after the event channel has closed, until the task is aborted; values collected before
// the close still go out at the next tick.
asio::awaitable<void> recordable_ticks(std::shared_ptr<RecordableTask> task, std::chrono::milliseconds interval) {
  task->timer.expires_at(Clock::now());
  for (;;) {
    const auto [ec] = co_await task->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || task->aborted) co_return;
    task->tick();
    task->schedule_next(interval);
  }
}

void spawn(asio::io_context& ioc, asio::awaitable<void> task) {
  asio::co_spawn(ioc, std::move(task), orv_util::LogEscaped(ORV_LOG, "WebSocket room task"));
}

}  // namespace

// An interval of 0 becomes 1 ms, because a zero interval would make each next tick due at once and
// keep the loop busy.
WsServer::WsServer(asio::io_context& ioc, std::uint64_t live_ms, std::uint64_t recordable_ms)
    : ioc_(ioc),
      live_ms_(live_ms == 0 ? 1 : live_ms),
      recordable_ms_(recordable_ms == 0 ? 1 : recordable_ms),
      rng_(std::random_device{}()) {
  ORV_LOG->info("WsServer Actor started...");
}

// The waiting coroutines refer to this object, so they are told to stop before it goes.
WsServer::~WsServer() { abort_all(); }

void WsServer::leave(message::LeaveRoom m) {
  asio::post(ioc_, [this, m] { on_leave(m); });
}

// The text is moved into one shared string before posting, so the room's connections share it. It
// goes to the whole room, the sender included.
void WsServer::send(message::SendMessage m) {
  asio::post(ioc_, [this, user = m.user_id, text = std::make_shared<const std::string>(std::move(m.text))] {
    send_ws_message(user, text);
  });
}

// Returns the id actually used: one that is already taken in the room is replaced by random draws
// until a free one is found, so callers must keep the result and not the id they passed.
std::uint64_t WsServer::add_client_to_room(const UserId& user, std::optional<std::uint64_t> id,
                                           std::shared_ptr<message::Client> client) {
  std::uint64_t cid = id ? *id : rng_();
  auto it = rooms_.find(user);
  if (it != rooms_.end()) {
    while (it->second.clients.count(cid)) cid = rng_();
    it->second.clients.emplace(cid, std::move(client));
    return cid;
  }
  Room room;
  if (has_tasks(user)) {
    announce_task();
    room.live = std::make_shared<RoomTask>(ioc_);
    // The coroutine waits on its timer before its first tick, and that wait completes through the
    // loop, so the tick finds the room already in the map.
    spawn(ioc_, live_push(room.live, *this, user, state_, std::chrono::milliseconds(live_ms_)));
    // Without a state there are no event channels to subscribe to, so the room gets only the live
    // task.
    if (state_) {
      announce_task();
      auto recordable = std::make_shared<RecordableTask>(ioc_, *state_);
      recordable->reg = this;
      recordable->user = user;
      room.recordable = recordable;
      spawn(ioc_, recordable_ticks(recordable, std::chrono::milliseconds(recordable_ms_)));
      asio::co_spawn(ioc_, recordable_events(recordable),
                     asio::bind_cancellation_slot(recordable->stop_receiving.slot(),
                                                  orv_util::LogEscaped(ORV_LOG, "WebSocket room task")));
    }
  }
  room.clients.emplace(cid, std::move(client));
  rooms_.emplace(user, std::move(room));
  return cid;
}

void WsServer::send_ws_message(const UserId& user, const std::shared_ptr<const std::string>& text) {
  auto it = rooms_.find(user);
  if (it == rooms_.end()) return;
  auto& clients = it->second.clients;
  message::Handoff handoff;
  // A connection that refuses the frame is dropped here at once, and erase gives the next
  // iterator. The room stays even if this empties it; removal is left to on_leave().
  for (auto c = clients.begin(); c != clients.end();) {
    if (c->second->deliver(text, handoff))
      ++c;
    else
      c = clients.erase(c);
  }
  // With no steps, the loop may still be the empty executor the handoff began with, which cannot
  // be posted to.
  if (handoff.steps.empty()) return;
  // One wake-up of the connections' loop for the whole room.
  asio::post(handoff.loop, [steps = std::move(handoff.steps)] {
    for (const auto& step : steps) step();
  });
}

// Leaves the rooms in the map, so the destructor may abort them again after an explicit stop.
void WsServer::abort_all() {
  for (auto& [u, room] : rooms_) {
    if (room.live) room.live->abort();
    if (room.recordable) room.recordable->abort();
  }
}

// The newest state replaces the stored one and serves rooms created from now on; tasks already
// running keep the one they started with. The client is added before "joined" is sent, so it
// receives that frame along with the room's earlier connections.
std::uint64_t WsServer::on_join(message::JoinRoom m, std::shared_ptr<const StateLink> state) {
  state_ = std::move(state);
  auto id = add_client_to_room(m.user_id, std::nullopt, std::move(m.client));
  auto payload = orv_events::response::to_text(orv_events::response::JoinedPayloadMessage{m.user_id});
  send_ws_message(m.user_id, std::make_shared<const std::string>(orv_events::response::frame_text("joined", payload)));
  return id;
}

void WsServer::on_leave(const message::LeaveRoom& m) {
  auto it = rooms_.find(m.user_id);
  if (it == rooms_.end()) return;
  auto& room = it->second;
  // Does nothing if the connection was already dropped by a failed delivery; the check for an
  // empty room still has to run.
  room.clients.erase(m.id);
  const auto user = m.user_id.to_string();
  if (!room.clients.empty()) {
    ORV_LOG->debug("room {} not empty: {}", user, clients_debug(room));
    return;
  }
  ORV_LOG->info("room {} empty.", user);
  if (!has_tasks(m.user_id)) return;
  ORV_LOG->debug("deleting room {}: {}", user, clients_debug(room));
  // Erasing the room alone would not stop the tasks, since their coroutines hold them too.
  if (room.live) room.live->abort();
  if (room.recordable) room.recordable->abort();
  rooms_.erase(it);
}

// Follows the map's order: rooms of users 7 and 2 and the lab come out as 2, 7, lab. Rooms that
// stand empty are included.
std::vector<UserId> WsServer::room_ids() const {
  std::vector<UserId> ids;
  ids.reserve(rooms_.size());
  for (const auto& [u, r] : rooms_) ids.push_back(u);
  return ids;
}

}  // namespace orv_ws::server
