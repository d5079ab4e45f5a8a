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

// Every interval (first tick at once): the user's live record as "setup_refreshed".
class LiveTask : public std::enable_shared_from_this<LiveTask> {
 public:
  LiveTask(boost::asio::io_context& ioc, server::WsServer& reg, UserId user,
           std::shared_ptr<const server::StateLink> state, std::chrono::milliseconds interval);
  void start();
  void abort();

 private:
  void wait();
  void tick();

  boost::asio::steady_timer timer_;
  server::WsServer& reg_;
  UserId user_;
  std::shared_ptr<const server::StateLink> state_;
  std::chrono::milliseconds interval_;
  bool aborted_ = false;
};

// Forwards the user's TxWebSocket frames at once and batches the recorded
// values of each interval into one "recordables_updated".
class RecordableTask : public std::enable_shared_from_this<RecordableTask> {
 public:
  RecordableTask(boost::asio::io_context& ioc, std::shared_ptr<server::Gate> gate, server::WsServer& reg,
                 UserId user, const server::StateLink& state, std::chrono::milliseconds interval);
  void start();
  void abort();

 private:
  void arm_receiver();
  void drain();
  void on_event(const orv_events::events::GlobalEvent& e);
  void wait();
  void tick();

  boost::asio::steady_timer timer_;
  std::shared_ptr<server::Gate> gate_;
  server::WsServer& reg_;
  UserId user_;
  orv_events::events::Receiver rx_;
  orv_events::response::RecordablesUpdatedPayload payload_;
  std::chrono::milliseconds interval_;
  bool aborted_ = false;
};

}  // namespace orv_ws::recurring
