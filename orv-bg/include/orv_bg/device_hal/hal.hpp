#pragma once
// The device runtime loop: device lifecycle events, received frames decoded
// by the device models, recorded values into the stored series, the
// simulation and PID ticks, and the requests of recipe processes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orv_app_lib/state/state.hpp"
#include "orv_bg/comm/event_channel.hpp"
#include "orv_bg/device_hal/dispatch.hpp"
#include "orv_bg/device_hal/ticks.hpp"
#include "orv_events/events.hpp"

namespace orv_bg::device_hal {

using orv_events::events::GlobalEvent;
using orv_events::events::Sender;
using HalSender = comm::EventChannelPtr;
using HalReceiver = comm::EventChannelPtr;

// The device HAL channel's room.
inline constexpr std::size_t kHalChannelCapacity = 1024;

// What the loop calls outside this package.
struct Hooks {
  dispatch::Handlers tcp = dispatch::session_handlers();
  // Tells the lab's browsers that a device stopped answering.
  std::function<void(std::uint8_t, const orv_app_lib::state::AppState&)> missing_lab_device =
      dispatch::missing_lab_device_handler();
  dispatch::PidCheck check = dispatch::peer_pid_check();
};

class DeviceHal {
 public:
  // Opens the loop's broadcast receiver on the state's channels at once, so
  // no event published after construction is lost to the loop.
  explicit DeviceHal(orv_app_lib::state::AppState state, Hooks hooks = {});

  // Runs until Shutdown on the broadcast, reading the receiver opened at
  // construction (a second run subscribes to `tx` anew). It then ends `rx`,
  // so senders still waiting on it complete.
  boost::asio::awaitable<void> run(Sender tx, HalReceiver rx, HalSender hal_tx);

  // One simulation tick: every simulation user's devices advance.
  void sim_tick(const Sender& tx) const;
  // One PID tick due at `now` of a timer of `period`; each user's outputs are
  // published by `publish`, and reported when they leave a period late or more.
  void pid_tick(const Sender& tx, std::chrono::steady_clock::time_point now,
                const std::function<void(std::function<void()>)>& publish,
                std::chrono::steady_clock::duration period = std::chrono::milliseconds(100));

 private:
  std::vector<ticks::UserDevices> snapshot() const;

  orv_app_lib::state::AppState state_;
  std::shared_ptr<const Hooks> hooks_;
  std::optional<orv_events::events::Receiver> events_;
  ticks::PidTicker pid_;
};

}  // namespace orv_bg::device_hal
