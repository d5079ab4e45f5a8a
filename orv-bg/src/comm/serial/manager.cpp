#include <libserialport.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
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
      local_(channel::channel<GlobalEvent>(kChannelCapacity)) {}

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
  auto rx = global_.subscribe();
  if (auto ports = lister_(); ports && ORV_LOG->should_log(spdlog::level::debug))
    ORV_LOG->debug("Available serial ports: {}", ports_debug(*ports));

  // Readiness callbacks may fire after this frame is gone: they hold the waker.
  struct Waker {
    explicit Waker(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    bool rx_armed = false;
    bool local_armed = false;
  };
  auto waker = std::make_shared<Waker>(ex);
  auto poke = [waker, ex](bool Waker::*flag) {
    return [waker, flag, ex] {
      asio::post(ex, [waker, flag] {
        (*waker).*flag = false;
        waker->timer.cancel();
      });
    };
  };
  auto wake_on = [waker](bool Waker::*flag) {
    return [waker, flag] {
      (*waker).*flag = false;
      waker->timer.cancel();
    };
  };
  std::mt19937 rng{std::random_device{}()};
  auto next_scan = std::chrono::steady_clock::now();
  for (;;) {
    bool served = false;
    const int first = static_cast<int>(rng() % 3);
    for (int k = 0; k < 3 && !served; ++k) {
      switch ((first + k) % 3) {
        case 0: {
          auto r = rx.try_recv();
          if (r.status == orv_events::broadcast::RecvStatus::Lagged) {
            orv_util::log::from_source(*ORV_LOG, spdlog::level::err, "event bus receiver of the serial port manager",
                                       "Error Lagged({})", r.missed);
            served = true;
          } else if (r.status == orv_events::broadcast::RecvStatus::Ok) {
            served = true;
            if (r.value->kind() == GlobalEvent::Kind::StopAllWorkers) {
              co_await stop_all_workers();
            } else if (r.value->kind() == GlobalEvent::Kind::Shutdown) {
              co_await stop_all_workers();
              ORV_LOG->info("DeviceCommManager worker shutting down...");
              co_return;
            }
          }
          break;
        }
        case 1: {
          auto r = local_.second.try_recv();
          if (r.status == channel::RecvStatus::Item) {
            served = true;
            if (auto* e = r.value->get<orv_events::events::messages::InterfaceErrorSource>();
                e && e->kind == orv_events::events::messages::InterfaceErrorSource::Kind::Serial)
              stop_worker(e->id);
          }
          break;
        }
        default:
          if (std::chrono::steady_clock::now() >= next_scan) {
            served = true;
            next_scan += std::chrono::seconds(1);
            // The scan with its 1 ms pauses between new workers.
            auto ports = lister_();
            if (ports) {
              for (const auto& p : *ports) {
                if (port_is_active(p) || !might_be_device(p) ||
                    context_.settings().serial_port_is_blocked(p.port_name) ||
                    (context_.unsupported && context_.unsupported->contains(p.port_name)))
                  continue;
                create_worker(ex, p, get_next_available_worker_id(), hal);
                asio::steady_timer pause(ex, std::chrono::milliseconds(1));
                boost::system::error_code ec;
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
              }
            }
            if (context_.settings().deployment.rpi) {
              PortInfo fixed{"/dev/serial0", PortInfo::Type::Unknown, {}};
              if (!port_is_active(fixed) && !(context_.unsupported && context_.unsupported->contains(fixed.port_name)))
                create_worker(ex, fixed, get_next_available_worker_id(), hal);
            }
          }
          break;
      }
    }
    if (served) continue;
    if (!waker->rx_armed) {
      waker->rx_armed = true;
      orv_events::broadcast::on_ready_post(rx.position(), ex, wake_on(&Waker::rx_armed));
    }
    if (!waker->local_armed) {
      waker->local_armed = true;
      local_.second.on_ready(poke(&Waker::local_armed));
    }
    waker->timer.expires_at(next_scan);
    boost::system::error_code ec;
    co_await waker->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

void DeviceCommManager::create_worker(const asio::any_io_executor& ex, const PortInfo& port, std::uint64_t id,
                                      const EventSender& hal) {
  ORV_LOG->debug("DeviceManager adding worker: {}", id);
  stop_worker(id);
  auto [cmd_tx, cmd_rx] = channel::channel<GlobalEvent>(kCommandCapacity);
  worker::DeviceCommWorker w{port, context_, context_.settings(), id};
  auto task = w.spawn(io_.value_or(ex), global_, local_.first, std::move(cmd_rx), hal);
  workers_.insert_or_assign(id, WorkerHandle{port, std::move(task), std::move(cmd_tx)});
}

void DeviceCommManager::stop_worker(std::uint64_t id) {
  ORV_LOG->debug("DeviceManager stopping worker: {}", id);
  auto it = workers_.find(id);
  if (it == workers_.end()) {
    ORV_LOG->debug("DeviceCommWorker[{}] not found", id);
    return;
  }
  auto commands = std::move(it->second.commands);
  workers_.erase(it);
  auto r = commands.try_send(GlobalEvent::shutdown());
  if (r.status == channel::SendStatus::Full)
    ORV_LOG->error("Error sending shutdown signal to DeviceCommWorker[{}]: channel full", id);
}

awaitable<void> DeviceCommManager::stop_all_workers() {
  auto handles = std::move(workers_);
  workers_.clear();
  for (auto& [id, h] : handles) {
    if (!co_await channel::async_send(h.commands, GlobalEvent::shutdown(), use_awaitable))
      ORV_LOG->error("Error sending shutdown signal: channel closed");
  }
}

}  // namespace orv_bg::comm::serial
