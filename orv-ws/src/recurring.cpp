/*
 * Pushes a room's periodic frames from timer callbacks: the base class sets its timer again after
 * each tick, and the derived tasks decide what a tick sends. The live task reads the current
 * state, while the recordable task gathers events between ticks and sends them as one batch. A
 * task must be held by a shared_ptr before it is started, because its callbacks take their
 * references from that. Frames go out through a registry held by reference, which must outlive the
 * ticks.
 */
#include "recurring.hpp"

#include <spdlog/spdlog.h>

#include "frame.hpp"
#include "orv_util/log.hpp"
#include "registry.hpp"

ORV_LOG_TARGET("orv_ws::server");

namespace orv_ws::recurring {

void announce_task() {
  orv_util::log::logger("orv_ws::recurring")->debug("RecurringTask Actor is alive...");
  orv_util::log::logger("orv_ws::recurring")->debug("RecurringTask Actor is stopped...");
}

Recurring::Recurring(boost::asio::io_context& ioc, std::chrono::milliseconds interval)
    : timer_(ioc), interval_(interval) {}

// begin() runs here and not in the constructor, where the derived override and weak_from_this()
// would not work yet.
void Recurring::start() {
  begin();
  timer_.expires_at(std::chrono::steady_clock::now());
  wait();
}

// Cancelling cannot recall a wait that has already completed and sits in the queue, so the flag
// stops that callback.
void Recurring::abort() {
  aborted_ = true;
  timer_.cancel();
  end();
}

void Recurring::wait() {
  // The callback owns the task, which keeps the timer alive while a wait is pending.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->aborted_) return;
    self->tick();
    auto next = self->timer_.expiry() + self->interval_;
    const auto now = std::chrono::steady_clock::now();
    // With a 100 ms interval and an expiry at 1000, a tick ending at 1150 keeps 1100 and fires at
    // once to catch up; one ending at 1250 restarts at 1250, since 1200 is already past.
    if (next + self->interval_ < now) next = now;
    self->timer_.expires_at(next);
    self->wait();
  });
}

LiveTask::LiveTask(boost::asio::io_context& ioc, server::WsServer& reg, UserId user,
                   std::shared_ptr<const server::StateLink> state, std::chrono::milliseconds interval)
    : Recurring(ioc, interval), reg_(reg), user_(user), state_(std::move(state)) {}

void LiveTask::tick() {
  // Two layers: an empty optional means no state to read, and a filled one holds either the
  // record's text or an error.
  auto live = state_ ? state_->live_stream(user_) : std::nullopt;
  if (!live) {
    ORV_LOG->debug("No user state!");
  } else if (!*live) {
    ORV_LOG->error("Error: {}", live->error());
  } else {
    reg_.send_ws_message(user_, std::make_shared<const std::string>(message::frame_text("setup_refreshed", **live)));
  }
  ORV_LOG->debug("room {}: tick...", user_.to_string());
}

RecordableTask::RecordableTask(boost::asio::io_context& ioc, std::shared_ptr<server::Gate> gate, server::WsServer& reg,
                               UserId user, const server::StateLink& state, std::chrono::milliseconds interval)
    : Recurring(ioc, interval),
      gate_(std::move(gate)),
      reg_(reg),
      user_(user),
      rx_(state.channels().receiver.resubscribe()) {
  // Woken for what it forwards at once; the recorded values are taken at
  // each tick, or when half the ring is behind.
  namespace ev = orv_events::events;
  rx_.wake_for(ev::kind_bits({ev::GlobalEvent::Kind::TxWebSocket}));
  rx_.pace_publishers(true);
}

void RecordableTask::begin() { arm_receiver(); }

void RecordableTask::end() { rx_.pace_publishers(false); }

// The callback holds the task weakly, so being registered does not keep it alive; a strong pointer
// is taken only for the drain.
void RecordableTask::arm_receiver() {
  // Woken from the sending thread; hops onto the registry's loop while it exists.
  rx_.position()->on_ready([gate = gate_, weak = weak_from_this()] {
    gate->post([weak] {
      if (auto self = weak.lock()) static_cast<RecordableTask&>(*self).drain();
    });
  });
}

void RecordableTask::drain() {
  if (aborted()) return;
  if (take_pending()) arm_receiver();
}

// Lag is logged and reading goes on with what is left; only a closed channel ends it for good, and
// drain() then does not arm again.
bool RecordableTask::take_pending() {
  while (!closed_) {
    auto r = rx_.try_recv();
    using S = orv_events::broadcast::RecvStatus;
    if (r.status == S::Ok) {
      on_event(*r.value);
    } else if (r.status == S::Lagged) {
      orv_util::log::from_source(*ORV_LOG, spdlog::level::err, "event bus receiver of the WebSocket server",
                                 "Error Lagged({})", r.missed);
    } else if (r.status == S::Closed) {
      ORV_LOG->error("Error Closed");
      closed_ = true;
    } else {
      return true;
    }
  }
  return false;
}

void RecordableTask::on_event(const orv_events::events::GlobalEvent& e) {
  namespace m = orv_events::events::messages;
  if (const auto* tx = e.get<m::TxWebSocketMessage>()) {
    if (tx->user_id == user_) reg_.send_ws_message(user_, std::make_shared<const std::string>(tx->payload));
  } else if (const auto* d = e.get<m::DeviceRecordableUpdatedMessage>()) {
    // One one-entry map per device, in the event's order, as many events of one entry each would give.
    if (d->user_id == user_)
      for (const auto& [id, values] : d->data) payload_.d.push_back({{id, values}});
  } else if (const auto* u = e.get<m::UserRecordableUpdatedMessage>()) {
    if (u->user_id == user_) payload_.u.insert(payload_.u.end(), u->data.begin(), u->data.end());
  }
}

// Drains first, so that events which did not wake the task join this batch. After the channel
// closes, values already collected still go out.
void RecordableTask::tick() {
  (void)take_pending();
  if (payload_.u.empty() && payload_.d.empty()) return;
  auto text = orv_events::response::to_text(payload_);
  reg_.send_ws_message(user_, std::make_shared<const std::string>(message::frame_text("recordables_updated", text)));
  payload_.clear();
}

}  // namespace orv_ws::recurring
