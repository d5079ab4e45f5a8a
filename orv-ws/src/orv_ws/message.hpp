#pragma once
// Messages between the connections and the room registry.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/types/user.hpp"

namespace orv_ws::message {

using common::types::user::UserId;

// What one send leaves for its connections' own loops: handed on in one post
// to `loop` once the send has reached every connection of the room.
struct Handoff {
  boost::asio::any_io_executor loop;
  std::vector<std::function<void()>> steps;
};

// A connection as the registry reaches it: a frame handed over without
// waiting, to leave in the order handed over; false when the connection has
// fallen too far behind or ended.
class Client {
 public:
  virtual ~Client() = default;
  virtual bool deliver(std::shared_ptr<const std::string> text, Handoff& handoff) = 0;
};

struct JoinRoom {
  UserId user_id = UserId::user(0);
  UserId app_user_id = UserId::user(0);
  std::shared_ptr<Client> client;
};

struct LeaveRoom {
  UserId user_id = UserId::user(0);
  std::uint64_t id = 0;
};

struct SendMessage {
  UserId user_id = UserId::user(0);
  std::string text;
  std::uint64_t id = 0;  // the sender (0 for the timed tasks)
};

// Order of the room map: users by number, then the lab.
struct UserOrder {
  bool operator()(const UserId& a, const UserId& b) const {
    if (a.is_lab() != b.is_lab()) return b.is_lab();
    return a.number() < b.number();
  }
};

}  // namespace orv_ws::message
