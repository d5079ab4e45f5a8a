#pragma once
// The room registry: one room per user, run on the registry's own event loop.
// Every operation is posted to that loop, and each room's timed tasks are
// coroutines on it, so the room map needs no lock.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orv_ws/message.hpp"
#include "orv_ws/server.hpp"

namespace orv_ws::server {

// A room's timed task; aborting it ends it before its next tick.
struct RoomTask;

struct Room {
  std::map<std::uint64_t, std::shared_ptr<message::Client>> clients;
  std::shared_ptr<RoomTask> live;
  std::shared_ptr<RoomTask> recordable;
};

class WsServer {
 public:
  WsServer(boost::asio::io_context& ioc, std::uint64_t live_ms, std::uint64_t recordable_ms);
  ~WsServer();

  // Posted operations; `reply` runs on the registry's loop.
  template <class F>
  void join(message::JoinRoom m, std::shared_ptr<const StateLink> state, F reply) {
    boost::asio::post(ioc_, [this, m = std::move(m), state = std::move(state), reply = std::move(reply)]() mutable {
      reply(on_join(std::move(m), std::move(state)));
    });
  }
  template <class F>
  void list_rooms(F reply) {
    boost::asio::post(ioc_, [this, reply = std::move(reply)]() mutable { reply(room_ids()); });
  }
  void leave(message::LeaveRoom m);
  void send(message::SendMessage m);

  // On the registry's loop: the registry's own steps.
  std::uint64_t add_client_to_room(const UserId& user, std::optional<std::uint64_t> id,
                                   std::shared_ptr<message::Client> client);
  void send_ws_message(const UserId& user, const std::shared_ptr<const std::string>& text);
  // Aborts every room's tasks (server stop).
  void abort_all();

 private:
  std::uint64_t on_join(message::JoinRoom m, std::shared_ptr<const StateLink> state);
  void on_leave(const message::LeaveRoom& m);
  std::vector<UserId> room_ids() const;

  boost::asio::io_context& ioc_;
  std::map<UserId, Room, message::UserOrder> rooms_;
  std::shared_ptr<const StateLink> state_;
  std::uint64_t live_ms_;
  std::uint64_t recordable_ms_;
  std::mt19937_64 rng_;
};

}  // namespace orv_ws::server
