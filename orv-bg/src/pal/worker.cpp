/*
 * Drives the board's peripheral layer from one coroutine. run() brings the layer up in a fixed
 * order: create it, wait out the settle time, mark it settled, then let init() create the devices
 * and boot it. After that an event loop and two timed tasks share one strand, and the end of the
 * event loop stops the timed ones. handle() turns a bus event into calls on the layer, going back
 * through init() on a reset and through write_settings() when a command yields a new device
 * configuration. Status frames leave through the HAL channel.
 */
#include "orv_bg/pal/worker.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/state/activate.hpp"
#include "orv_bg/lib/every.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_util/log.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_bg::pal");

namespace orv_bg::pal {

namespace asio = boost::asio;
namespace msg = orv_events::events::messages;
using common::types::user::UserId;
using orv_events::events::GlobalEvent;

namespace {

// Shown in the log lines of run() only; no code here branches on it.
constexpr const char* kMode = "simulated";

std::string describe(const rpi_hal::interface::messages::CreateDeviceMessage& m) {
  return "CreateDeviceMessage { device_id: " + std::to_string(m.device_id) + ", name: \"" + m.name + "\" }";
}

std::string describe(const msg::AddDeviceMessage& m) {
  return "AddDeviceMessage { user_id: " + m.user_id.debug() +
         ", device_id: " + (m.device_id ? std::to_string(*m.device_id) : std::string("None")) +
         ", mapping: " + m.mapping.debug() + " }";
}

}  // namespace

// Devices go into the layer first and into the lab second, pair by pair, and the first failure
// ends the pass. undo() takes back the lab side only: what the layer has already created stays in
// it, and run() ends on the error, dropping the layer with its frame.
orv_util::Status<std::string> PalWorker::init(rpi_hal::OrvPal& pal) const {
  auto pairs = orv_app_lib::state::create_pal_device_messages(state_);
  if (!pairs) return orv_util::err(pairs.error().debug());
  auto lab = state_.setup(UserId::lab());
  // A failed pass leaves no lab device or placeholder of its own behind.
  const auto undo = [&] {
    auto devices = lab.devices();
    // Walks the whole list, including pairs the loop below has not reached, so a delete may find
    // nothing and its result is ignored.
    for (const auto& pair : *pairs) {
      if (!pair.second.device_id) continue;
      (void)devices.before_delete_device(*pair.second.device_id);
      (void)devices.delete_device(*pair.second.device_id);
    }
  };
  for (auto& [create, add] : *pairs) {
    // The layer answers under the lab id the frames are addressed to.
    if (add.device_id) create.device_id = *add.device_id;
    ORV_LOG->debug("Creating Pal Device: {}, {}", describe(create), describe(add));
    if (auto r = pal.create_device(create); !r) {
      undo();
      return orv_util::err(r.error().debug());
    }
    if (auto r = lab.add_device(add); !r) {
      undo();
      return orv_util::err(r.error().debug());
    }
  }
  if (auto r = pal.boot(); !r) ORV_LOG->error("PalWorker boot error: {}", r.error().debug());
  return orv_util::Ok{};
}

orv_util::Result<PalWorker::Handled, std::string> PalWorker::handle(rpi_hal::OrvPal& pal, const GlobalEvent& ev) const {
  switch (ev.kind()) {
    case GlobalEvent::Kind::Estop:
      // Any user's stop reaches the board's devices: a simulation's stop too.
      if (auto r = pal.estop(); !r) ORV_LOG->error("PalWorker estop error: {}", r.error().debug());
      return Handled::Estopped;
    case GlobalEvent::Kind::ResetLabDevices: {
      // No board device of the earlier pass answers under an id that may now
      // name another device.
      pal.devices.uart_devices.clear();
      pal.devices.mio_devices.clear();
      auto r = init(pal);
      if (!r) return orv_util::err(std::move(r).error());
      return Handled::Reset;
    }
    case GlobalEvent::Kind::SendInterfaceData: {
      const auto* m = std::get_if<common::interface::ProtocolCommandMessage>(
          &ev.get<common::interface::InterfaceMessage>()->variant());
      if (!m) return Handled::Ignored;
      auto r = pal.handle_command(m->data, m->device_id);
      // Success has two forms: an empty optional when there is nothing to store, or the device's
      // new configuration, which goes to write_settings(). A failed write is only logged; the
      // command still counts as Commanded.
      if (!r) {
        ORV_LOG->error("PalWorker handle_command error: {}", r.error().debug());
      } else if (*r) {
        if (auto w = write_settings(std::move(**r)); !w)
          ORV_LOG->error("PalWorker error write_settings: {}", w.error());
      }
      return Handled::Commanded;
    }
    case GlobalEvent::Kind::Shutdown: return Handled::Shutdown;
    default: return Handled::Ignored;
  }
}

orv_util::Status<std::string> PalWorker::write_settings(
    rpi_hal::interface::messages::CreateDeviceMessage message) const {
  // The file is changed and written before the held settings, so an error on the way leaves the
  // state as it was. The message is needed twice, which is why it is moved only into the last
  // call.
  auto settings = common::system::SystemSettings::read();
  if (!settings.pal) return orv_util::Ok{};
  if (auto r = settings.pal->set_pal_device(message); !r) return orv_util::err(r.error().debug());
  if (auto r = settings.write(); !r) return orv_util::err(r.error().debug());
  // The held settings take the same entry: a reset re-creates the device as written.
  state_.update_settings([&](common::system::SystemSettings& held) {
    if (held.pal) (void)held.pal->set_pal_device(std::move(message));
  });
  return orv_util::Ok{};
}

asio::awaitable<orv_util::Status<std::string>> PalWorker::run(orv_events::events::Sender tx,
                                                              device_hal::HalSender hal_tx) {
  using Status = orv_util::Status<std::string>;
  ORV_LOG->info("PalWorker worker starting in {} mode...", kMode);
  // Subscribed before the layer starts, so events sent during the settle wait and init() reach the
  // loop below instead of being missed.
  auto rx = tx.subscribe();
  const auto config = state_.settings()->get_pal();
  const auto event_every = std::chrono::milliseconds(config.event_interval());
  const auto status_every = std::chrono::milliseconds(config.status_interval());

  auto layer = rpi_hal::OrvPal::create_unsettled();
  if (!layer) {
    orv_util::log::logger("orv_bg")->error("Error launching PalWorker: {}", layer.error().debug());
    co_return Status(orv_util::err(layer.error().debug()));
  }
  auto& pal = *layer;
  // The analog channels settle on a timer, not on a runtime thread.
  {
    asio::steady_timer settle(co_await asio::this_coro::executor, rpi_hal::periphs::mio::MioPeriphs::settle_time);
    co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  pal.settled();
  ORV_LOG->debug("Pal launching in \"{}\" mode.", kMode);
  if (auto r = init(pal); !r) {
    orv_util::log::logger("orv_bg")->error("Error launching PalWorker: {}", r.error());
    co_return r;
  }
  // Judged by what init() put into the layer, not by the settings. With both maps empty there is
  // nothing to tick or command, so this is a normal end and not an error.
  if (pal.devices.uart_devices.empty() && pal.devices.mio_devices.empty()) {
    ORV_LOG->info("No Pal devices created...shutting down.");
    co_return Status(orv_util::Ok{});
  }

  // Woken only for what it serves, pacing the publishers that can wait.
  rx.serve(orv_events::events::kind_bits({GlobalEvent::Kind::Estop, GlobalEvent::Kind::ResetLabDevices,
                                          GlobalEvent::Kind::SendInterfaceData, GlobalEvent::Kind::Shutdown}));
  // The events and the two timed tasks are coroutines on one strand, so they
  // never touch the board at once; Shutdown, ending the first, cancels the others.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Written by the event loop when a reset fails and read after the three tasks have ended;
  // Shutdown and a closed bus leave it Ok.
  Status status = orv_util::Ok{};
  const auto events = [&, this]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await orv_events::broadcast::async_recv(rx, asio::use_awaitable);
      // Lagged means events were dropped before this receiver read them; r.missed says how many,
      // and the loop carries on with the next one still held.
      if (r.status == orv_events::broadcast::RecvStatus::Lagged) {
        orv_util::log::from_source(*ORV_LOG, spdlog::level::err, "event bus receiver of the peripheral worker",
                                   "Error Lagged({})", r.missed);
        continue;
      }
      if (r.status == orv_events::broadcast::RecvStatus::Closed) {
        ORV_LOG->error("Error Closed");
        co_return;
      }
      if (r.status != orv_events::broadcast::RecvStatus::Ok) continue;
      auto handled = handle(pal, *r.value);
      if (!handled) {
        orv_util::log::logger("orv_bg")->error("Error launching PalWorker: {}", handled.error());
        status = orv_util::err(std::move(handled).error());
        co_return;
      }
      if (*handled == Handled::Shutdown) {
        ORV_LOG->info("PalWorker worker shutting down...");
        co_return;
      }
    }
  };
  using Due = std::chrono::steady_clock::time_point;
  const auto board_events = [&](Due due) -> asio::awaitable<void> {
    if (auto r = pal.events(due); !r) ORV_LOG->error("PalWorker event task error: {}", r.error().debug());
    co_return;
  };
  const auto statuses = [&](Due due) -> asio::awaitable<void> {
    std::vector<common::interface::InterfaceMessage> frames;
    if (auto r = pal.generate_status_messages(due)) {
      frames.reserve(r->size());
      for (auto& [frame, id] : *r) frames.emplace_back(common::interface::ProtocolCommandMessage{id, std::move(frame)});
    }
    // Handed on, so a full channel never holds the board's loop.
    asio::co_spawn(
        strand.get_inner_executor(),
        [hal = hal_tx, ev = GlobalEvent::handle_interface_data(std::move(frames))]() mutable -> asio::awaitable<void> {
          // This closure owns its sender and event and refers to nothing in run()'s frame, so a
          // send still waiting for room may outlast the worker. as_tuple hands a closed channel
          // back as an error code instead of an exception.
          auto [ec] = co_await hal->async_send({}, std::move(ev), asio::as_tuple(asio::use_awaitable));
          if (ec) ORV_LOG->error("PalWorker error emitting GlobalEvent::HandleInterfaceData: channel closed");
        },
        orv_util::LogEscaped(ORV_LOG, "PalWorker interface data"));
    co_return;
  };
  using namespace asio::experimental::awaitable_operators;
  co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        // The || operator takes the first of the three that finishes without an exception, cancels
        // the others and waits for them to wind down. Only then does run() go on, so the layer,
        // the receiver and the lambdas, all locals of run() used by reference, outlive the
        // coroutines working with them.
        co_await (events() || lib::every(event_every, board_events) || lib::every(status_every, statuses));
      },
      asio::use_awaitable);
  co_return status;
}

}  // namespace orv_bg::pal
