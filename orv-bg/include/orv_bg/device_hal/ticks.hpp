#pragma once
// The two periodic ticks of the device runtime: simulated devices advance,
// and every enabled PID controller turns its input into device actions.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/interface/message.hpp"
#include "common/types/user.hpp"
#include "orv_events/events.hpp"
#include "orv_types/device/list.hpp"
#include "orv_types/pid/list.hpp"
#include "orv_util/counted_lines.hpp"

namespace orv_bg::device_hal::ticks {

using common::types::user::UserId;

// One user's devices and controllers, as taken from a snapshot of the users.
struct UserDevices {
  UserId user = UserId::lab();
  orv_types::device::DeviceList devices;
  orv_types::pid::PidControllerList pid;
};

// Every device of every simulation user (never the lab) advances by one
// tick; errors are logged per device and what the update returns is dropped.
// What one user's devices record is published as one DeviceRecordableUpdated
// whose entries follow the visit order.
void sim_tick(const std::vector<UserDevices>& users, const orv_events::events::Sender& tx);

struct UserOutput {
  UserId user = UserId::lab();
  std::vector<common::interface::InterfaceMessage> messages;
  std::vector<std::uint16_t> controllers;  // those whose outputs the messages are
};

class PidTicker {
 public:
  // Runs every controller of every user at `now`. A user with an invalid
  // accessor contributes nothing this tick; a controller whose set-point
  // range is 0 sends nothing and is logged once. An output goes only to a
  // device of the kind and channel count the output accessor was made for;
  // otherwise nothing is sent and a warning is logged until the controller
  // has sent again.
  std::vector<UserOutput> tick(const std::vector<UserDevices>& users, std::chrono::steady_clock::time_point now);
  // The outputs of a tick of `period` reach the links `late` after the tick
  // was due: a whole period or more, and the period of each of their
  // controllers was not kept. Logged one line a controller and a second,
  // the others counted and said with the next line or once the second is over.
  void handed_off(const UserOutput& out, std::chrono::steady_clock::duration late,
                  std::chrono::steady_clock::duration period);

 private:
  void note_late(const UserId& user, std::uint16_t controller, std::chrono::steady_clock::duration late);
  void flush_late();
  void note_range_zero(const UserId& user, std::uint16_t controller, bool zero);
  bool output_matches(const UserId& user, std::uint16_t controller, const orv_types::pid::Controller& c,
                      const orv_types::device::DeviceList& devices);
  std::mutex m_;
  std::set<std::tuple<bool, std::uint64_t, std::uint16_t>> range_logged_;
  std::set<std::tuple<bool, std::uint64_t, std::uint16_t>> output_logged_;
  orv_util::CountedLines<std::pair<std::string, std::uint16_t>> late_logged_;  // by user and controller
};

// Publishes each message, in order, as SendInterfaceData.
void publish(const orv_events::events::Sender& tx, std::vector<common::interface::InterfaceMessage> messages);

}  // namespace orv_bg::device_hal::ticks
