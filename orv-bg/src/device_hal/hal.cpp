/*
 * Runs the device loop: bus events, interface data from a channel, and the PID and simulation
 * ticks. DeviceHal::run builds a Loop and waits on it; the Loop's pumps and PID ticks share one
 * strand, while the simulation has its own. Slower work leaves the strand through serial queues
 * keyed by user, device or client, so jobs with one key keep their order. A Shutdown event calls
 * stop, which wakes the pumps and timers, and run returns once the simulation ticks have ended
 * too.
 */
#include "orv_bg/device_hal/hal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/handlers/frame.hpp"
#include "orv_bg/device_hal/recordables.hpp"
#include "orv_bg/device_hal/tick_pumps.hpp"
#include "orv_bg/lib/serial_queue.hpp"
#include "orv_devices/devices.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_util/log.hpp"
#include "orv_util/time.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_bg::device_hal");

namespace orv_bg::device_hal {

namespace asio = boost::asio;
using common::interface::InterfaceMessage;
using common::types::user::UserId;
using orv_app_lib::state::AppState;
using orv_events::events::SocketAddress;
using Kind = GlobalEvent::Kind;
namespace msg = orv_events::events::messages;

namespace {

struct UserLess {
  // Negating is_lab puts the lab first, as false sorts before true: the lab gives (false, n) and
  // user 3 gives (true, 3). The number orders the other users among themselves.
  bool operator()(const UserId& a, const UserId& b) const {
    return std::pair(!a.is_lab(), a.number()) < std::pair(!b.is_lab(), b.number());
  }
};

// A device id counts only together with its user: id 4 of the lab and id 4 of another user are two
// keys, with separate job queues.
struct DeviceKey {
  UserId user = UserId::lab();
  std::uint8_t id = 0;
};
struct DeviceKeyLess {
  bool operator()(const DeviceKey& a, const DeviceKey& b) const {
    return std::tuple(!a.user.is_lab(), a.user.number(), a.id) < std::tuple(!b.user.is_lab(), b.user.number(), b.id);
  }
};

// An unset period takes the fallback: with a fallback of 50, unset gives 50 ms, a configured 20
// gives 20 ms and a configured 0 gives 1 ms.
std::chrono::milliseconds period(const std::optional<std::uint64_t>& ms, std::uint64_t fallback) {
  // A period of 0 would spin: it counts as 1 ms.
  return std::chrono::milliseconds(std::max<std::uint64_t>(1, ms.value_or(fallback)));
}

// The owner and device of a received frame; none for Sim and Virtual.
std::optional<DeviceKey> owner_of(const InterfaceMessage& m) {
  return std::visit(
      [](const auto& v) -> std::optional<DeviceKey> {
        using V = std::decay_t<decltype(v)>;
        // These three frames name their user themselves. A protocol command carries just a device
        // id, so its device is looked up among the lab's.
        if constexpr (std::is_same_v<V, common::interface::EthernetMessage> ||
                      std::is_same_v<V, common::interface::SerialMessage> ||
                      std::is_same_v<V, common::interface::CanMessage>)
          return DeviceKey{v.message.user_id, v.message.device_id};
        else if constexpr (std::is_same_v<V, common::interface::ProtocolCommandMessage>)
          return DeviceKey{UserId::lab(), v.device_id};
        else
          return std::nullopt;
      },
      m.variant());
}

// The source named in the limited lines a received frame causes: its link
// kind (frames carry no port).
std::string_view frame_source(const InterfaceMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, common::interface::EthernetMessage>)
          return "Ethernet devices";
        else if constexpr (std::is_same_v<V, common::interface::SerialMessage>)
          return "serial devices";
        else if constexpr (std::is_same_v<V, common::interface::CanMessage>)
          return "CAN devices";
        else if constexpr (std::is_same_v<V, common::interface::ProtocolCommandMessage>)
          return "board devices";
        else
          return "simulated devices";
      },
      m.variant());
}

// One run of the loop: its sources pumped on one strand, so one event (or
// tick) is handled at a time; per-event work goes to the queues.
struct Loop : std::enable_shared_from_this<Loop> {
  Loop(DeviceHal& h, std::shared_ptr<const Hooks> hk, AppState s, asio::any_io_executor ex, Sender t,
       orv_events::events::Receiver ev, HalReceiver r, HalSender ht)
      : hal(h),
        hooks(std::move(hk)),
        state(std::move(s)),
        io(ex),
        strand(asio::make_strand(ex)),
        sim_strand(asio::make_strand(ex)),
        tx(std::move(t)),
        events(std::move(ev)),
        hal_rx(std::move(r)),
        hal_tx(std::move(ht)),
        sim_timer(sim_strand),
        pid_timer(strand),
        done(strand),
        sim_done(strand),
        tcp_jobs(ex),
        device_jobs(ex),
        user_jobs(ex) {
    // done and sim_done serve as signals, not clocks: with the latest possible expiry they
    // complete when they are cancelled.
    done.expires_at(asio::steady_timer::time_point::max());
    sim_done.expires_at(asio::steady_timer::time_point::max());
    // Woken only for the kinds it handles, pacing the publishers that can
    // wait; a request read on this runtime is taken up on the reader's thread.
    events.serve(orv_events::events::kind_bits({Kind::AddDevice, Kind::DeleteDevice, Kind::Estop, Kind::MissingDevice,
                                                Kind::DeviceRecordableUpdated, Kind::UserRecordableUpdated,
                                                Kind::RxTcpSocket, Kind::Shutdown}));
    events.wake_after_sender(true);
  }

  void start() {
    const auto& app = state.settings()->settings.app;
    const auto sim = period(app ? app->sim_tick_ms : std::nullopt, common::system::settings::app::kSimTickMs);
    const auto pidp = period(app ? app->pid_tick_ms : std::nullopt, common::system::settings::app::kPidTickMs);
    // The pumps and tick callbacks each hold this pointer, which keeps the Loop alive until the
    // last of them has finished. The Loop must therefore be owned by a shared_ptr before start is
    // called.
    auto self = shared_from_this();
    asio::co_spawn(strand, event_pump(self), orv_util::LogEscaped(ORV_LOG, "DeviceHal event pump"));
    asio::co_spawn(strand, channel_pump(self), orv_util::LogEscaped(ORV_LOG, "DeviceHal channel pump"));
    // The PID ticks on the loop's strand; the simulation ticks on their own,
    // so a long simulation tick never delays a controller.
    const auto first = std::chrono::steady_clock::now();
    // Asked from both strands, so the flag is atomic; this acquire pairs with the release in stop.
    const auto is_stopped = [self] { return self->stopped.load(std::memory_order_acquire); };
    asio::co_spawn(strand,
                   tick_pumps::run(
                       pid_timer, first, pidp,
                       [self, pidp](std::chrono::steady_clock::time_point due) {
                         // Published from the tick: a send on the bus never
                         // waits, and a job queued behind the device work
                         // would hand the outputs to the links late.
                         self->hal.pid_tick(
                             self->tx, due, [](std::function<void()> job) { job(); }, pidp);
                       },
                       is_stopped),
                   orv_util::LogEscaped(ORV_LOG, "DeviceHal pid ticks"));
    asio::co_spawn(sim_strand,
                   tick_pumps::run(
                       sim_timer, first, sim, [self](auto) { self->hal.sim_tick(self->tx); }, is_stopped),
                   [self, escaped = orv_util::LogEscaped(ORV_LOG, "DeviceHal simulation ticks")](std::exception_ptr e) {
                     escaped(e);
                     // The loop ends only after a simulation tick under way.
                     asio::post(self->strand, [self] {
                       // Set on the loop's strand, where until_stopped reads it, so a plain bool
                       // is enough. The flag covers an end that comes before the wait, and the
                       // cancel covers one that comes during it.
                       self->sim_ended = true;
                       self->sim_done.cancel();
                     });
                   });
  }

  // Runs on the strand, so a stop cannot fall between the check and the wait.
  static asio::awaitable<void> until_stopped(std::shared_ptr<Loop> self) {
    self->start();
    // as_tuple hands the cancellation over as an error code; without it the cancel that signals
    // the stop would be thrown as an exception.
    if (!self->stopped.load()) co_await self->done.async_wait(asio::as_tuple(asio::use_awaitable));
    // A simulation tick uses hal by reference from another strand, so run must not return while
    // one is under way. A PID tick needs no such wait, as it runs to its end on this strand.
    if (!self->sim_ended) co_await self->sim_done.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<void> channel_pump(std::shared_ptr<Loop> self) {
    while (!self->stopped) {
      auto [ec, ev] = co_await self->hal_rx->async_receive(asio::as_tuple(asio::use_awaitable));
      // The wait ends with an error once the channel is closed. An item that arrives together with
      // the stop is dropped, so no frames are handled after it.
      if (ec || !ev || self->stopped) break;
      if (const auto* data = ev->get<GlobalEvent::InterfaceData>()) self->handle_frames(*data);
    }
  }

  static asio::awaitable<void> event_pump(std::shared_ptr<Loop> self) {
    for (;;) {
      auto r = co_await orv_events::broadcast::async_recv(self->events, asio::use_awaitable);
      // Events missed by a slow receiver are not fetched again; the loop logs their number and
      // goes on with the next one it can read.
      if (r.status == orv_events::broadcast::RecvStatus::Lagged) {
        orv_util::log::from_source(*ORV_LOG, spdlog::level::err, "event bus receiver of the device loop",
                                   "Error Lagged({})", r.missed);
        continue;
      }
      if (r.status != orv_events::broadcast::RecvStatus::Ok) continue;
      // Handled here and not through handle_event, because the pump itself has to return.
      if (r.value->kind() == Kind::Shutdown) {
        ORV_LOG->info("DeviceHal worker shutting down...");
        self->stop();
        co_return;
      }
      self->handle_event(r.value);
    }
  }

  void stop() {
    // Set before the cancels below, so a pump or tick they wake finds the flag already true and
    // leaves.
    stopped.store(true, std::memory_order_release);
    // This receiver reads nothing more, so publishers must no longer be held to its pace.
    events.pace_publishers(false);
    // A timer may not be used from two threads at once. sim_timer belongs to the simulation's
    // strand, so its cancel is posted there, while the other timers belong to the strand stop runs
    // on.
    asio::post(sim_strand, [self = shared_from_this()] { self->sim_timer.cancel(); });
    pid_timer.cancel();
    // Jobs queued earlier hold their own copy of the sender; their sends then fail on the closed
    // channel and are logged.
    hal_tx.reset();
    comm::end(*hal_rx);  // its pump and every waiting sender complete
    done.cancel();
  }

  void handle_event(const std::shared_ptr<const GlobalEvent>& ev) {
    std::visit([&](const auto& p) { on(p, ev); }, ev->variant());
  }

  // Takes the payload types without an overload of their own, since a plain function wins over a
  // template when both match equally well. Handling a further kind needs an overload here and its
  // Kind in the list given to events.serve.
  template <class P>
  void on(const P&, const std::shared_ptr<const GlobalEvent>&) {}

  void on(const msg::AddDeviceMessage& m, const std::shared_ptr<const GlobalEvent>&) {
    auto dev = orv_devices::create_device(m);
    if (!dev) {
      ORV_LOG->error("DeviceHal: unrecognized device type {}", m.mapping.debug());
      return;
    }
    // A device of the same kind whose record the message carries comes back
    // as it was (a rediscovered controller's).
    if (m.json) {
      if (auto prior = orv_types::device::device_from_json(*m.json); prior && (*prior)->tag_name() == dev->tag_name())
        dev = std::move(*prior);
    }
    auto list = state.get_device_list(m.user_id);
    // A lambda holding a unique_ptr cannot be copied, so the device travels inside a shared_ptr.
    // The job moves it out, so the job can add it just once.
    auto holder = std::make_shared<std::unique_ptr<orv_types::device::Device>>(std::move(dev));
    user_jobs.post(m.user_id, [list, m, holder]() mutable {
      auto added = list.add_device(m, std::move(*holder));
      if (!added) {
        ORV_LOG->error("DeviceHal: error adding new device of type {}: {}", m.mapping.debug(), added.error().debug());
        return;
      }
      // Runs once the device is in the list; a failure here is logged and the device stays added.
      if (auto r = list.after_add_device(*added, m); !r)
        ORV_LOG->error("DeviceHal: error after_add_device: {}", r.error().debug());
    });
  }

  void on(const msg::DeleteDeviceMessage& m, const std::shared_ptr<const GlobalEvent>&) {
    auto list = state.get_device_list(m.user_id);
    // Shares the user's queue with additions, so a delete that follows an add on the bus runs
    // after it. A failed before_delete_device is logged and does not hold back the deletion.
    user_jobs.post(m.user_id, [list, id = m.device_id]() mutable {
      if (auto r = list.before_delete_device(id); !r)
        ORV_LOG->error("DeviceHal: error before_delete_device: {}", r.error().debug());
      (void)list.delete_device(id);
    });
  }

  // The controllers are dealt with at once, on the strand that also runs the PID ticks. The estop
  // of the devices is queued and may wait behind earlier jobs of the same user.
  void on(const msg::EstopMessage& m, const std::shared_ptr<const GlobalEvent>&) {
    (void)state.disable_pid_controllers(m.user_id);
    auto list = state.get_device_list(m.user_id);
    user_jobs.post(m.user_id, [list]() mutable { list.estop(); });
  }

  void on(const GlobalEvent::MissingDeviceId& m, const std::shared_ptr<const GlobalEvent>&) {
    auto list = state.get_device_list(UserId::lab());
    user_jobs.post(UserId::lab(), [list, id = m.id, st = state, hook = hooks->missing_lab_device]() mutable {
      // Marked first: an action that no longer finds it is told why.
      list.mark_missing(id);
      if (auto r = list.before_delete_device(id); !r)
        ORV_LOG->error("DeviceHal: error before_delete_device: {}", r.error().debug());
      (void)list.delete_device(id);
      // Called after the deletion, so the hook works with a state in which the removal has already
      // been attempted. An empty hook is skipped.
      if (hook) hook(id, st);
    });
  }

  void on(const msg::DeviceRecordableUpdatedMessage& m, const std::shared_ptr<const GlobalEvent>& ev) {
    auto list = state.get_stored_device_params(m.user_id);
    // The job keeps the shared event instead of copying its values, so the message stays valid
    // until the job has run.
    user_jobs.post(m.user_id, [list, ev] {
      const auto& rec = *ev->get<msg::DeviceRecordableUpdatedMessage>();
      const auto bad = recordables::store_device_values(list, rec);
      // store_device_values returns how many values it did not recognize, and the whole message is
      // logged once for each: 2 such values give two equal lines.
      for (std::size_t i = 0; i < bad; ++i)
        ORV_LOG->error("Unrecognized DeviceRecordableUpdated message: {}", ev->debug());
    });
  }

  void on(const msg::UserRecordableUpdatedMessage& m, const std::shared_ptr<const GlobalEvent>& ev) {
    auto list = state.get_stored_user_params(m.user_id);
    // The time stamp is taken when the job runs, not when the message arrived.
    user_jobs.post(m.user_id, [list, ev] {
      recordables::store_user_values(list, ev->get<msg::UserRecordableUpdatedMessage>()->data,
                                     orv_util::time::timestamp_utc_millis());
    });
  }

  void on(const msg::RxTcpSocketMessage& m, const std::shared_ptr<const GlobalEvent>& ev) {
    // Requests of one client are served one after the other, in arrival order,
    // each once the bus has room for its answers: a burst of requests read
    // here never puts more on the bus than the receivers that serve it keep up with.
    tcp_jobs.post(
        m.client_address,
        [ev, st = state, t = tx, h = hooks] {
          const auto& request = *ev->get<msg::RxTcpSocketMessage>();
          dispatch::handle_tcp_request(request, st, t, h->tcp, h->check);
          // Served: the socket server may read the client's next request.
          if (request.in_flight) request.in_flight->done();
        },
        [t = tx, ex = io](std::function<void()> resume) {
          // True lets the job start now. False leaves it waiting until resume is called, which
          // async_wait_room does through the io executor when the bus has room.
          if (t.has_room()) return true;
          orv_events::broadcast::async_wait_room(t, asio::bind_executor(ex, std::move(resume)));
          return false;
        });
  }

  void handle_frames(const GlobalEvent::InterfaceData& data) {
    ORV_LOG->debug("DeviceHal: handling InterfaceMessages {}", data.messages.size());
    for (const auto& m : data.messages) {
      const auto key = owner_of(m);
      if (!key) continue;
      auto list = state.get_device_list(key->user);
      // Queued per device, so frames of one device are applied in arrival order while a slow
      // device does not hold up the others.
      device_jobs.post(*key, [list, m, key = *key, t = tx, ht = hal_tx, io = io]() mutable {
        // Looked up inside the job, not on the strand, because a job in the user's queue may have
        // deleted the device since the frame came in.
        auto entry = list.get_mut(key.id);
        if (!entry) {
          orv_util::log::from_source(*ORV_LOG, spdlog::level::err, frame_source(m),
                                     "DeviceHal: invalid InterfaceMessage: {}", m.debug());
          return;
        }
        auto r = (*entry)->device->update_and_record(m, orv_util::time::timestamp_utc_millis(), t);
        if (!r) {
          orv_util::log::from_source(*ORV_LOG, spdlog::level::err, frame_source(m), "device {}: {}", key.id,
                                     r.error().debug());
          return;
        }
        if (r->config_changed) {
          // A device whose form cannot be written is not pushed. Sent from the
          // device's own job, so its pushes reach the bus in the order of its
          // replies.
          if (auto json = common::json::to_value(**entry); !json.is_null()) {
            auto s = orv_app_lib::handlers::send_websocket_tx_message("get_device", common::json::dump(json), key.user,
                                                                      t);
            if (!s) ORV_LOG->error("{}", s.error().debug());
          }
        }
        // The device's follow-up messages are sent from a coroutine of their own: a full channel
        // suspends that coroutine and not the device's queue. After stop, ht is empty for newly
        // queued frames and nothing is sent.
        if (r->messages && ht) {
          asio::co_spawn(
              io,
              [hal = *ht,
               ev = GlobalEvent::handle_interface_data(std::move(*r->messages))]() mutable -> asio::awaitable<void> {
                auto [ec] = co_await hal->async_send({}, std::move(ev), asio::as_tuple(asio::use_awaitable));
                if (ec) ORV_LOG->error("Error sending HandleInterfaceData: channel closed");
              },
              orv_util::LogEscaped(ORV_LOG, "DeviceHal interface data"));
        }
      });
    }
  }

  // Held by reference, so the DeviceHal must outlive the ticks; run ensures this by waiting for
  // both strands' work to end.
  DeviceHal& hal;
  std::shared_ptr<const Hooks> hooks;
  AppState state;
  asio::any_io_executor io;
  asio::strand<asio::any_io_executor> strand;
  asio::strand<asio::any_io_executor> sim_strand;
  Sender tx;
  orv_events::events::Receiver events;
  HalReceiver hal_rx;
  // Emptied by stop, so the Loop itself does not keep the channel's sending side.
  std::optional<HalSender> hal_tx;
  asio::steady_timer sim_timer;
  asio::steady_timer pid_timer;
  asio::steady_timer done;
  asio::steady_timer sim_done;
  bool sim_ended = false;  // on the strand
  lib::SerialQueues<SocketAddress> tcp_jobs;
  lib::SerialQueues<DeviceKey, DeviceKeyLess> device_jobs;
  lib::SerialQueues<UserId, UserLess> user_jobs;
  std::atomic<bool> stopped{false};
};

}  // namespace

// The state parameter has been moved from by the time events_ is set up, so the subscription goes
// through state_, which must be initialized first.
DeviceHal::DeviceHal(AppState state, Hooks hooks)
    : state_(std::move(state)),
      hooks_(std::make_shared<const Hooks>(std::move(hooks))),
      events_(state_.channels().sender.subscribe()) {}

asio::awaitable<void> DeviceHal::run(Sender tx, HalReceiver rx, HalSender hal_tx) {
  ORV_LOG->info("DeviceHal worker starting...");
  auto ex = co_await asio::this_coro::executor;
  // The receiver opened at construction, so nothing published since is lost.
  auto events = events_ ? std::move(*events_) : tx.subscribe();
  // Moving out of an optional leaves it engaged. Without the reset, a second run would take the
  // emptied receiver instead of subscribing to tx.
  events_.reset();
  auto loop = std::make_shared<Loop>(*this, hooks_, state_, ex, std::move(tx), std::move(events), std::move(rx),
                                     std::move(hal_tx));
  // Spawned on the loop's strand, not on the caller's executor, because start and the stop check
  // rely on running there.
  co_await asio::co_spawn(loop->strand, Loop::until_stopped(loop), asio::use_awaitable);
}

// Built anew for each tick, so a device or controller change shows from the next tick on.
std::vector<ticks::UserDevices> DeviceHal::snapshot() const {
  std::vector<ticks::UserDevices> out;
  for (const auto& [user, us] : state_.user()) {
    auto setup = us.setup();
    out.push_back({user, setup.devices(), setup.pid()});
  }
  return out;
}

void DeviceHal::sim_tick(const Sender& tx) const { ticks::sim_tick(snapshot(), tx); }

// The caller's publish chooses where each output is sent; the Loop runs the job in place. Such a
// job uses this object, so it must run before the DeviceHal is destroyed.
void DeviceHal::pid_tick(const Sender& tx, std::chrono::steady_clock::time_point now,
                         const std::function<void(std::function<void()>)>& publish,
                         std::chrono::steady_clock::duration period) {
  for (auto& out : pid_.tick(snapshot(), now))
    publish([this, tx, now, period, out = std::move(out)]() mutable {
      // The delay is counted from the tick's due time: due at 100 ms and handed off at 103 ms
      // gives 3 ms. It is reported before the messages are moved out of out.
      pid_.handed_off(out, std::chrono::steady_clock::now() - now, period);
      ticks::publish(tx, std::move(out.messages));
    });
}

}  // namespace orv_bg::device_hal
