/*
 * Runs the periodic device work along two separate paths. sim_tick updates the devices of users
 * other than the lab and broadcasts what they recorded. PidTicker::tick takes each controller from
 * its input reading through pid::update to device messages, which it returns instead of sending;
 * publish broadcasts messages, and handed_off takes the delay of an output and logs a missed
 * period. The sets of warnings already given and the late log are shared state under m_, which
 * each helper that touches them locks for itself.
 */
#include "orv_bg/device_hal/ticks.hpp"

#include <iterator>

#include "orv_bg/device_hal/pid.hpp"
#include "orv_devices/devices.hpp"
#include "orv_types/pid/device_accessor.hpp"
#include "orv_util/log.hpp"
#include "orv_util/time.hpp"

ORV_LOG_TARGET("orv_bg::device_hal");

namespace orv_bg::device_hal::ticks {

using common::interface::InterfaceMessage;
using orv_events::events::GlobalEvent;

namespace {}  // namespace

void sim_tick(const std::vector<UserDevices>& users, const orv_events::events::Sender& tx) {
  const auto tick = InterfaceMessage::tick();
  const auto now = orv_util::time::timestamp_utc_millis();
  // Every user's pass collects here, its room kept from user to user; each
  // event then takes a copy of exactly its size.
  orv_events::events::messages::RecordedValues collected;
  for (const auto& u : users) {
    if (u.user.is_lab()) continue;
    auto devices = u.devices;
    // The values one user's devices record in this tick leave as one event,
    // in the order the devices were visited.
    orv_events::events::messages::DeviceRecordableUpdatedMessage recorded;
    recorded.user_id = u.user;
    // One pass over the list's shards: no list of ids, no lookup per device.
    collected.clear();
    // A device that fails is logged and the pass goes on, so one failure does not cost the other
    // devices their update.
    devices.for_each_mut([&](std::uint8_t, orv_types::device::DeviceObj& d) {
      if (auto r = d.device->update_and_collect(tick, now, collected); !r) ORV_LOG->error("{}", r.error().debug());
    });
    if (collected.empty()) continue;
    recorded.data.assign(std::make_move_iterator(collected.begin()), std::make_move_iterator(collected.end()));
    // The event names the device of its first entry: with entries for devices 3 and 1 it carries
    // 3. front() relies on the empty check above.
    recorded.device_id = recorded.data.front().first;
    if (auto s = orv_events::events::send(tx, GlobalEvent(std::move(recorded))); !s) {
      // The error may come without its event, and then the log text between the brackets stays
      // empty.
      const auto& event = s.error().event();
      ORV_LOG->error("Error sending GlobalEvent::DeviceRecordableUpdated event: SendError({})",
                     event ? event->debug() : std::string());
    }
  }
}

// Within a user, `continue` skips one controller, while a failed accessor conversion breaks out
// and drops the user's whole output, including messages earlier controllers had already added.
// Other users are not affected.
std::vector<UserOutput> PidTicker::tick(const std::vector<UserDevices>& users,
                                        std::chrono::steady_clock::time_point now) {
  std::vector<UserOutput> outputs;
  for (const auto& u : users) {
    auto controllers = u.pid;
    auto devices = u.devices;
    UserOutput out{u.user, {}};
    bool failed = false;
    for (auto cid : controllers.ids()) {
      // An id from the list may no longer resolve, which skips it. The entry is kept for the rest
      // of the iteration because `c` refers into it.
      auto entry = controllers.get_mut(cid);
      if (!entry) continue;
      auto& c = **entry;
      auto in = c.input.try_into();
      if (!in) {
        ORV_LOG->error("{}", in.error().debug());
        failed = true;
        break;
      }
      std::optional<double> y;
      // The device handle `d` ends with this if statement, so the input device is not held when
      // to_action later needs write access.
      if (auto d = devices.get(c.input.device_id))
        y = (*d)->device->get_live(*in, c.input.index);
      else
        continue;
      if (!y) continue;
      auto oacc = c.output.try_into();
      if (!oacc) {
        ORV_LOG->error("{}", oacc.error().debug());
        failed = true;
        break;
      }
      std::optional<double> reading;
      // A missing output device does not skip the controller here: the update runs with an empty
      // reading, and output_matches withholds the message afterwards.
      if (auto d = devices.get(c.output.device_id)) reading = (*d)->device->get_live(*oacc, c.output.index);

      const auto r = pid::update(c.pid, *y, reading, now);
      // Called before the step filter below, because any step other than RangeZero must reach it
      // to re-arm the error.
      note_range_zero(u.user, cid, r.step == pid::Step::RangeZero);
      if (r.step != pid::Step::Output) continue;
      // The controller state has already been updated at this point; a mismatch only keeps the
      // message from being built.
      if (!output_matches(u.user, cid, c, devices)) continue;
      // No device is held here: building the action takes the output device for writing.
      auto action = orv_types::pid::accessor::to_action(c.output, r.output, r.previous_output, devices);
      if (!action) continue;
      auto built = orv_devices::json_to_interface_message(*action, devices);
      // The conversion can fail, yield nothing, or yield no messages. Only a controller that
      // contributed messages is listed, so a late hand-off is charged to no other.
      if (built && *built && (*built)->first.messages && !(*built)->first.messages->empty()) {
        for (auto& m : *(*built)->first.messages) out.messages.push_back(std::move(m));
        out.controllers.push_back(cid);
      }
    }
    if (!failed && !out.messages.empty()) outputs.push_back(std::move(out));
  }
  // Runs on every tick, even one without output, so that counts held back by the late log still
  // get reported.
  flush_late();
  return outputs;
}

// Compares the actual output device with the kind and channel count the controller was configured
// for. A device of the right kind with 4 channels fails when 8 are expected, and an absent device
// fails too.
bool PidTicker::output_matches(const UserId& user, std::uint16_t controller, const orv_types::pid::Controller& c,
                               const orv_types::device::DeviceList& devices) {
  namespace kinds = common::device::kinds;
  // The leading flag keeps the lab apart from a user with the same number: user 7 with controller
  // 2 gives (true, 7, 2), the lab gives false first.
  const auto key = std::tuple(!user.is_lab(), user.number(), controller);
  const auto expected = static_cast<kinds::Type>(static_cast<std::int16_t>(c.output.device_type));
  std::optional<std::pair<kinds::Type, std::size_t>> found;
  if (auto d = devices.get(c.output.device_id); d && (*d)->device)
    found = std::pair((*d)->device->kind(), (*d)->device->size());
  const bool same = found && found->first == expected && found->second == c.output.device_size;
  std::lock_guard lock(m_);
  if (same) {  // re-arms the warning for the next mismatch
    output_logged_.erase(key);
    return true;
  }
  // insert reports true only when the key was not there yet, so a lasting mismatch is logged once
  // instead of on every tick.
  if (output_logged_.insert(key).second)
    ORV_LOG->warn("PID controller {} ({}): output device {} is {} with {} channels, expected {} with {}; nothing sent",
                  controller, c.name, c.output.device_id, found ? kinds::as_str(found->first) : "absent",
                  found ? found->second : 0, kinds::as_str(expected), c.output.device_size);
  return false;
}

void PidTicker::handed_off(const UserOutput& out, std::chrono::steady_clock::duration late,
                           std::chrono::steady_clock::duration period) {
  // A delay equal to the period already counts: with a period of 100 ms, 99 ms is silent and 100
  // ms is noted.
  if (late < period) return;
  for (auto cid : out.controllers) note_late(out.user, cid, late);
}

void PidTicker::note_late(const UserId& user, std::uint16_t controller, std::chrono::steady_clock::duration late) {
  std::lock_guard lock(m_);
  // The late log decides whether this occurrence is logged now; an empty result means it is held
  // back. The key holds the user's debug text because flush_late has only the key to print from.
  const auto said = late_logged_.add({user.debug(), controller}, std::chrono::steady_clock::now());
  if (!said) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
  if (said->before > 0)
    ORV_LOG->warn("PID controller {} of user {}: period not kept, output {} ms late ({} more before it)", controller,
                  user.debug(), ms, said->before);
  else
    ORV_LOG->warn("PID controller {} of user {}: period not kept, output {} ms late", controller, user.debug(), ms);
}

void PidTicker::flush_late() {
  std::lock_guard lock(m_);
  for (const auto& [key, n] : late_logged_.flush(std::chrono::steady_clock::now())) {
    ORV_LOG->warn("PID controller {} of user {}: {} more period{} not kept", key.second, key.first, n,
                  n == 1 ? "" : "s");
  }
}

// Logs the start of a zero-range spell once: the steps RangeZero, RangeZero, Output, RangeZero
// give two log lines.
void PidTicker::note_range_zero(const UserId& user, std::uint16_t controller, bool zero) {
  const auto key = std::tuple(!user.is_lab(), user.number(), controller);
  std::lock_guard lock(m_);
  if (!zero) {
    range_logged_.erase(key);
    return;
  }
  if (range_logged_.insert(key).second)
    ORV_LOG->error("PID controller {} of user {}: set-point range is 0, nothing sent", controller, user.debug());
}

void publish(const orv_events::events::Sender& tx, std::vector<InterfaceMessage> messages) {
  // Each message travels as its own event, so a failed send is logged and the remaining messages
  // still go out.
  for (auto& m : messages)
    if (auto s = orv_events::events::send(tx, GlobalEvent::send_interface_data(std::move(m))); !s)
      ORV_LOG->error("HalWorker error emitting GlobalEvent::HandleInterfaceData from PID update: {}",
                     s.error().debug());
}

}  // namespace orv_bg::device_hal::ticks
