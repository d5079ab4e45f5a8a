#pragma once
// Finds the serial ports device controllers may sit on and keeps one link
// worker running per accepted port.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "orv_bg/comm/serial/error.hpp"
#include "orv_bg/comm/serial/worker.hpp"

namespace orv_bg::comm::serial {

using worker::EventReceiver;
using worker::EventSender;
using worker::LinkContext;
using worker::PortInfo;

// Lists the machine's serial ports; tests hand in their own.
using PortLister = std::function<orv_util::Result<std::vector<PortInfo>, error::Error>()>;

// The ports the serial-port library finds, with their USB ids.
orv_util::Result<std::vector<PortInfo>, error::Error> list_serial_ports();

// The lister the service uses: the serial-port library's, unless the
// environment's ORV_SERIAL_PORTS names ports (colon-separated paths, e.g. a
// pseudo-terminal); those are listed as controller ports while they exist.
PortLister default_port_lister();

// A USB port of vendor 0x16C0 whose name is not a "/dev/tty.usbmodem" one.
bool might_be_device(const PortInfo& port);

struct WorkerHandle {
  PortInfo port;
  std::shared_ptr<worker::WorkerTask> task;
  EventSender commands;
};

class DeviceCommManager {
 public:
  static constexpr std::size_t kChannelCapacity = 256;
  static constexpr std::size_t kCommandCapacity = 32;

  DeviceCommManager(LinkContext context, orv_events::events::Sender global, PortLister lister = list_serial_ports);

  // The manager's task body: scans once a second, ends on Shutdown. Run it
  // on a strand (as `spawn` does).
  boost::asio::awaitable<void> run(EventSender hal);
  // Runs the manager on a new strand of `ex` until Shutdown.
  static void spawn(std::shared_ptr<DeviceCommManager> manager, const boost::asio::any_io_executor& ex,
                    EventSender hal);

  bool port_is_active(const PortInfo& port) const;
  std::uint64_t get_next_available_worker_id() const;
  const std::map<std::uint64_t, WorkerHandle>& workers() const { return workers_; }

 private:
  void create_worker(const boost::asio::any_io_executor& ex, const PortInfo& port, std::uint64_t id,
                     const EventSender& hal);
  void stop_worker(std::uint64_t id);
  boost::asio::awaitable<void> stop_all_workers();
  boost::asio::awaitable<void> events();
  boost::asio::awaitable<void> reports_and_scans(EventSender hal);
  // The devices of a link whose port failed: the commands for them on the
  // bus from where the link stopped reading are told to the lab.
  void adopt(worker::Leftovers left);
  void orphan_event(const orv_events::events::GlobalEvent& ev, std::uint64_t index);
  void tell_lab(const std::string& text);

  LinkContext context_;
  orv_events::events::Sender global_;
  PortLister lister_;
  std::map<std::uint64_t, WorkerHandle> workers_;
  std::optional<boost::asio::any_io_executor> io_;  // where workers get their strands
  EventChannelPtr local_;                           // workers report port failures here
  bool ended_ = false;                              // on the manager's strand
  std::optional<orv_events::events::Receiver> rx_;
  boost::asio::cancellation_signal rearm_;  // the pending receive waits anew, for the kinds now served
  // Devices of failed links, with the bus index from which a command for
  // one is told to the lab ("device N is missing"), until it is announced again.
  std::map<std::uint8_t, std::uint64_t> orphans_;
  worker::DropReports orphan_reports_;
};

}  // namespace orv_bg::comm::serial
