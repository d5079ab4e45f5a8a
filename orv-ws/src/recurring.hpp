#pragma once
// The two timed tasks of a room: the live push and the recordable push.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "orv_events/events.hpp"
#include "orv_events/response.hpp"
#include "orv_ws/server.hpp"

namespace orv_ws::server {
class WsServer;
struct Gate;
}  // namespace orv_ws::server

namespace orv_ws::recurring {

using server::UserId;

// Logs the start and end of a timed task's publishing identity.
void announce_task();

// A task on the registry's loop that ticks at a fixed rate: the first tick at
// once, then every interval; a tick that fell a whole interval behind starts
// a new schedule. Aborting ends it before its next tick.
class Recurring : public std::enable_shared_from_this<Recurring> {
 public:
  virtual ~Recurring() = default;
  void start();
  void abort();

 protected:
  Recurring(boost::asio::io_context& ioc, std::chrono::milliseconds interval);
  bool aborted() const { return aborted_; }

 private:
  // Before the first tick, and once aborted.
  virtual void begin() {}
  virtual void end() {}
  virtual void tick() = 0;
  void wait();

  boost::asio::steady_timer timer_;
  std::chrono::milliseconds interval_;
  bool aborted_ = false;
};

// The user's live record as "setup_refreshed".
class LiveTask final : public Recurring {
 public:
  LiveTask(boost::asio::io_context& ioc, server::WsServer& reg, UserId user,
           std::shared_ptr<const server::StateLink> state, std::chrono::milliseconds interval);

 private:
  void tick() override;

  server::WsServer& reg_;
  UserId user_;
  std::shared_ptr<const server::StateLink> state_;
};

// Forwards the user's TxWebSocket frames at once and batches the recorded
// values of each interval into one "recordables_updated".
class RecordableTask final : public Recurring {
 public:
  RecordableTask(boost::asio::io_context& ioc, std::shared_ptr<server::Gate> gate, server::WsServer& reg, UserId user,
                 const server::StateLink& state, std::chrono::milliseconds interval);

 private:
  void begin() override;
  void end() override;
  void tick() override;
  void arm_receiver();
  void drain();
  // Takes what is pending; false once the channel is closed.
  bool take_pending();
  void on_event(const orv_events::events::GlobalEvent& e);

  std::shared_ptr<server::Gate> gate_;
  server::WsServer& reg_;
  UserId user_;
  orv_events::events::Receiver rx_;
  orv_events::response::RecordablesUpdatedPayload payload_;
  bool closed_ = false;
};

}  // namespace orv_ws::recurring
