/*
 * Finds serial ports once a second and keeps one worker per accepted port, while a second
 * coroutine on the same strand follows the global event bus. A worker whose port fails reports it
 * on the local channel; the scan loop then stops that worker and takes over its bus receiver and
 * its devices. Commands for such devices are answered with a report to the lab until the device is
 * announced again. Shutdown on the bus stops the workers, sets the ended flag and closes the local
 * channel, which lets both coroutines finish.
 */
#include <libserialport.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "common/system/settings_json.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_bg/comm/serial.hpp"
#include "orv_util/log.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_bg::comm::serial");

namespace orv_bg::comm::serial {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using orv_events::events::GlobalEvent;

namespace {

// What the manager serves; while devices of failed links are waited for, the
// commands for them and the announcements too.
constexpr auto kServed = orv_events::events::kind_bits(
    {GlobalEvent::Kind::StopAllWorkers, GlobalEvent::Kind::Shutdown});
constexpr auto kOrphaned = orv_events::events::kind_bits(
    {GlobalEvent::Kind::SendInterfaceData, GlobalEvent::Kind::AddDevice});

std::optional<std::string> text(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

std::string ports_debug(const std::vector<PortInfo>& ports) {
  std::string s = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) s += (i ? ", " : "") + ports[i].debug();
  return s + "]";
}

}  // namespace

// The library owns the list and the strings in it, so each name is copied into the result before
// the list is freed. The error text is likewise copied before it is released.
orv_util::Result<std::vector<PortInfo>, error::Error> list_serial_ports() {
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) {
    char* msg = sp_last_error_message();
    std::string m = msg ? msg : "could not list the serial ports";
    sp_free_error_message(msg);
    return orv_util::err(error::Error(error::SerialPortError{m}));
  }
  std::vector<PortInfo> out;
  for (sp_port** p = list; *p; ++p) {
    PortInfo info;
    info.port_name = sp_get_port_name(*p);
    switch (sp_get_port_transport(*p)) {
      case SP_TRANSPORT_USB: {
        info.port_type = PortInfo::Type::Usb;
        // The ids stay zero when the library cannot supply them, and a port with vendor id zero is
        // turned down by might_be_device.
        int vid = 0, pid = 0;
        sp_get_port_usb_vid_pid(*p, &vid, &pid);
        info.usb.vid = static_cast<std::uint16_t>(vid);
        info.usb.pid = static_cast<std::uint16_t>(pid);
        info.usb.serial_number = text(sp_get_port_usb_serial(*p));
        info.usb.manufacturer = text(sp_get_port_usb_manufacturer(*p));
        info.usb.product = text(sp_get_port_usb_product(*p));
        break;
      }
      case SP_TRANSPORT_BLUETOOTH: info.port_type = PortInfo::Type::Bluetooth; break;
      default: info.port_type = PortInfo::Type::Unknown; break;
    }
    out.push_back(std::move(info));
  }
  sp_free_port_list(list);
  return out;
}

// ORV_SERIAL_PORTS replaces the system's listing with a colon-separated list of paths; unset or
// empty keeps the listing. Empty parts are skipped: "/a::/b" is cut at 2 and 3 and gives "/a" and
// "/b".
PortLister default_port_lister() {
  const char* env = std::getenv("ORV_SERIAL_PORTS");
  if (!env || !*env) return list_serial_ports;
  std::vector<std::string> paths;
  std::string all(env);
  for (std::size_t start = 0; start <= all.size();) {
    auto end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) paths.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // Existence is tested on each call, so a path that appears later is found by a later scan. The
  // entries are given the USB type and the vendor id that might_be_device asks for, or they would
  // be passed over.
  return [paths]() -> orv_util::Result<std::vector<PortInfo>, error::Error> {
    std::vector<PortInfo> out;
    for (const auto& path : paths) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;
      PortInfo info;
      info.port_name = path;
      info.port_type = PortInfo::Type::Usb;
      info.usb.vid = 0x16C0;
      out.push_back(std::move(info));
    }
    return out;
  };
}

bool might_be_device(const PortInfo& port) {
  return port.port_type == PortInfo::Type::Usb && port.usb.vid == 0x16C0 &&
         port.port_name.find("/dev/tty.usbmodem") == std::string::npos;
}

DeviceCommManager::DeviceCommManager(LinkContext context, orv_events::events::Sender global, PortLister lister)
    : context_(std::move(context)),
      global_(std::move(global)),
      lister_(std::move(lister)),
      orphan_reports_(context_.reports) {}

// The coroutine holds the shared pointer, which keeps the manager alive until run returns. The
// plain executor is stored as well, so that workers build their own strands on it and do not run
// on the manager's.
void DeviceCommManager::spawn(std::shared_ptr<DeviceCommManager> manager, const asio::any_io_executor& ex,
                              EventSender hal) {
  manager->io_ = ex;
  auto strand = asio::make_strand(ex);
  asio::co_spawn(
      strand, [manager, hal]() -> awaitable<void> { co_await manager->run(hal); },
      orv_util::LogEscaped(ORV_LOG, "DeviceCommManager"));
}

bool DeviceCommManager::port_is_active(const PortInfo& port) const {
  for (const auto& [id, h] : workers_)
    if (h.port == port) return true;
  return false;
}

// Picks the lowest id not in use, so ids are reused: with workers 0, 1 and 3 the answer is 2.
std::uint64_t DeviceCommManager::get_next_available_worker_id() const {
  std::uint64_t id = 0;
  while (workers_.contains(id)) ++id;
  return id;
}

awaitable<void> DeviceCommManager::run(EventSender hal) {
  auto ex = co_await asio::this_coro::executor;
  ORV_LOG->info("DeviceCommManager worker starting...");
  if (ORV_LOG->should_log(spdlog::level::debug))
    ORV_LOG->debug("System Settings: {}", common::system::debug(context_.settings()));
  local_ = make_event_channel(ex, kChannelCapacity);
  ended_ = false;
  // Subscribed before the first scan, so events sent once workers exist are already within this
  // receiver's reach.
  rx_.emplace(global_.subscribe());
  rx_->serve(kServed);
  if (auto ports = lister_(); ports && ORV_LOG->should_log(spdlog::level::debug))
    ORV_LOG->debug("Available serial ports: {}", ports_debug(*ports));
  // Both on this strand: the bus, and the workers' reports with the scans.
  using namespace asio::experimental::awaitable_operators;
  // Waits for both loops to return; the receiver can be dropped only after that, since the event
  // loop and adopt use it.
  co_await (events() && reports_and_scans(hal));
  rx_.reset();
}

awaitable<void> DeviceCommManager::events() {
  using orv_events::broadcast::RecvStatus;
  for (;;) {
    auto r = rx_->try_recv();
    if (r.status == RecvStatus::Empty)
      r = co_await orv_events::broadcast::async_recv(*rx_, asio::bind_cancellation_slot(rearm_.slot(), use_awaitable));
    // adopt cuts the wait short through rearm_; an empty result just starts another round, which
    // waits with the new wake mask.
    if (r.status == RecvStatus::Empty) continue;
    if (r.status == RecvStatus::Closed) co_return;
    if (r.status == RecvStatus::Lagged) {
      orv_util::log::from_source(*ORV_LOG, spdlog::level::err, "event bus receiver of the serial port manager",
                                 "Error Lagged({})", r.missed);
      continue;
    }
    // Receiving has moved the index on by one, so the event just taken sits at next_index() - 1.
    if (!orphans_.empty()) orphan_event(*r.value, rx_->next_index() - 1);
    if (r.value->kind() == GlobalEvent::Kind::StopAllWorkers) {
      co_await stop_all_workers();
    } else if (r.value->kind() == GlobalEvent::Kind::Shutdown) {
      co_await stop_all_workers();
      for (const auto& text : orphan_reports_.flush_all()) tell_lab(text);
      ORV_LOG->info("DeviceCommManager worker shutting down...");
      // Set before the channel is closed, because closing it wakes the scan loop, which looks at
      // this flag to decide whether to leave.
      ended_ = true;
      comm::end(*local_);  // the reports and scans end with it
      co_return;
    }
  }
}

// Takes over a failed link's devices and its place on the bus. If the link stopped at index 40 and
// this receiver stands at 43, events 40 to 42 are read from the link's receiver here, and 43
// onwards arrive through events(). No command falls between the two or is reported twice.
void DeviceCommManager::adopt(worker::Leftovers left) {
  if (left.devices.empty()) return;
  // The index marks where the manager's duty for the device begins; earlier events were the link's
  // to serve.
  for (auto id : left.devices) orphans_[id] = left.rx.next_index();
  // What the link left unread and this receiver has passed already.
  while (left.rx.next_index() < rx_->next_index()) {
    // Read before the receive, which moves the index on.
    const auto at = left.rx.next_index();
    auto r = left.rx.try_recv();
    if (r.status == orv_events::broadcast::RecvStatus::Ok) {
      orphan_event(*r.value, at);
    } else if (r.status == orv_events::broadcast::RecvStatus::Lagged) {
      ORV_LOG->error("Error Lagged({}) reading after a failed port", r.missed);
    } else {
      break;
    }
  }
  // The pending receive waits anew, woken for the devices' commands too.
  rx_->wake_for(kServed | kOrphaned);
  // Comes after the wake mask is widened, so that the receive started next already waits for the
  // devices' commands.
  rearm_.emit(asio::cancellation_type::terminal);
}

void DeviceCommManager::orphan_event(const GlobalEvent& ev, std::uint64_t index) {
  if (const auto* add = ev.get<orv_events::events::messages::AddDeviceMessage>()) {
    // Announced again: its commands go to the link that serves it.
    if (!add->user_id.is_lab() || !add->device_id) return;
    auto it = orphans_.find(*add->device_id);
    // Only an announcement from after the takeover releases the device. With several failed links,
    // the replay for one may pass events older than another's takeover, and these must not count.
    if (it != orphans_.end() && index >= it->second) orphans_.erase(it);
    if (orphans_.empty()) rx_->wake_for(kServed);
    return;
  }
  if (ev.kind() != GlobalEvent::Kind::SendInterfaceData) return;
  const auto* m = std::get_if<common::interface::SerialMessage>(
      &ev.get<common::interface::InterfaceMessage>()->variant());
  if (!m) return;
  auto it = orphans_.find(m->message.device_id);
  // The same index rule keeps a command that the device's own link already dealt with from being
  // reported again.
  if (it == orphans_.end() || index < it->second) return;
  // A frame without a readable header is reported with command 0 rather than left out.
  const worker::Dropped d{{m->message.device_id, queue::frame_command(m->message.data).value_or(0), 0, m->message.data},
                          worker::DropKind::Missing};
  if (auto text = orphan_reports_.add(d, std::chrono::steady_clock::now())) tell_lab(*text);
}

void DeviceCommManager::tell_lab(const std::string& text) {
  worker::tell_lab("serial port manager", "DeviceCommManager ", text, global_);
}

// A report of a failed port stops its worker; once a second the ports are
// scanned, with 1 ms pauses between new workers.
awaitable<void> DeviceCommManager::reports_and_scans(EventSender hal) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Already due, so the first scan runs without a second's delay.
  auto next_scan = std::chrono::steady_clock::now();
  while (!ended_) {
    timer.expires_at(next_scan);
    // Both results are read: a report that completes beside the timer is kept.
    auto [order, timer_ec, report_ec, report] = co_await asio::experimental::make_parallel_group(
                                                    timer.async_wait(asio::deferred),
                                                    local_->async_receive(asio::deferred))
                                                    .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (ended_) break;
    if (!report_ec && report) {
      if (auto* e = report->get<orv_events::events::messages::InterfaceErrorSource>();
          e && e->kind == orv_events::events::messages::InterfaceErrorSource::Kind::Serial)
        stop_worker(e->id);
    }
    // A report can wake the loop before the scan is due; it has been handled above, and the scan
    // keeps its schedule.
    if (std::chrono::steady_clock::now() < next_scan) continue;
    // Counted from the planned time and not from now, so the scans do not drift. A scan due at
    // 10.0 s that runs at 10.3 s is followed by one due at 11.0 s.
    next_scan += std::chrono::seconds(1);
    for (const auto& text : orphan_reports_.flush(std::chrono::steady_clock::now())) tell_lab(text);
    if (auto ports = lister_()) {
      for (const auto& p : *ports) {
        // Checked for each port because the pause below suspends, and a shutdown may be served
        // meanwhile.
        if (ended_) break;
        if (port_is_active(p) || !might_be_device(p) || context_.settings().serial_port_is_blocked(p.port_name) ||
            (context_.unsupported && context_.unsupported->contains(p.port_name)))
          continue;
        create_worker(ex, p, get_next_available_worker_id(), hal);
        asio::steady_timer pause(ex, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
      }
    }
    if (!ended_ && context_.settings().deployment.rpi) {
      // This port is tried whether or not the listing shows it. port_is_active compares the whole
      // PortInfo, so the value built here must be the same each time or a second worker would open
      // the port.
      PortInfo fixed{"/dev/serial0", PortInfo::Type::Unknown, {}};
      if (!port_is_active(fixed) && !(context_.unsupported && context_.unsupported->contains(fixed.port_name)))
        create_worker(ex, fixed, get_next_available_worker_id(), hal);
    }
  }
}

void DeviceCommManager::create_worker(const asio::any_io_executor& ex, const PortInfo& port, std::uint64_t id,
                                      const EventSender& hal) {
  ORV_LOG->debug("DeviceManager adding worker: {}", id);
  // Makes sure the id is free before its handle is replaced, so that a worker still holding it is
  // told to shut down.
  stop_worker(id);
  auto commands = make_event_channel(ex, kCommandCapacity);
  worker::DeviceCommWorker w{port, context_, context_.settings(), id};
  auto task = w.spawn(io_.value_or(ex), global_, local_, commands, hal);
  workers_.insert_or_assign(id, WorkerHandle{port, std::move(task), std::move(commands)});
}

// Forgets the worker and asks it to end without waiting for it. A closed channel means that the
// link has already ended, as after a port failure; only a channel that is open but full is logged.
void DeviceCommManager::stop_worker(std::uint64_t id) {
  ORV_LOG->debug("DeviceManager stopping worker: {}", id);
  auto it = workers_.find(id);
  if (it == workers_.end()) {
    ORV_LOG->debug("DeviceCommWorker[{}] not found", id);
    return;
  }
  auto commands = std::move(it->second.commands);
  // Must come before the erase, since the handle holds the task that the leftovers are taken from.
  if (auto left = it->second.task->take_leftovers()) adopt(std::move(*left));
  workers_.erase(it);
  if (!commands->try_send(boost::system::error_code{}, GlobalEvent::shutdown()) && commands->is_open())
    ORV_LOG->error("Error sending shutdown signal to DeviceCommWorker[{}]: channel full", id);
}

awaitable<void> DeviceCommManager::stop_all_workers() {
  // The map is emptied before the first suspension, because the scan loop shares the strand and
  // may use workers_ while a send waits for room.
  auto handles = std::move(workers_);
  workers_.clear();
  for (auto& [id, h] : handles) {
    auto [ec] = co_await h.commands->async_send({}, GlobalEvent::shutdown(), asio::as_tuple(use_awaitable));
    if (ec) ORV_LOG->error("Error sending shutdown signal: channel closed");
  }
}

}  // namespace orv_bg::comm::serial
