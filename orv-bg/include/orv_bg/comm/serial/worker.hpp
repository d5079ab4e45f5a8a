#pragma once
// The task that owns one serial port: discovery and id assignment of the
// controllers on it, paced sending, status polling, and delivery of every
// received frame to the device HAL loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/system/system_settings.hpp"
#include "orv_bg/comm/event_channel.hpp"
#include "orv_bg/comm/serial/state.hpp"
#include "orv_events/events.hpp"
#include "orv_types/device/list.hpp"

namespace orv_bg::comm::serial::worker {

using orv_events::events::GlobalEvent;
// A sender's and the receiver's handle on an event channel.
using EventSender = EventChannelPtr;
using EventReceiver = EventChannelPtr;

struct UsbPortInfo {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  bool operator==(const UsbPortInfo&) const = default;
};

// A port as the enumeration reports it.
struct PortInfo {
  enum class Type : std::uint8_t { Usb, Pci, Bluetooth, Unknown };
  std::string port_name;
  Type port_type = Type::Unknown;
  UsbPortInfo usb;  // meaningful for Usb only

  bool operator==(const PortInfo& o) const {
    return port_name == o.port_name && port_type == o.port_type && (port_type != Type::Usb || usb == o.usb);
  }
  std::string debug() const;
};

// What a link uses of the shared application state: the current settings
// and the lab's device list (a shared handle).
// Ports whose baud rate cannot be set here: not opened again until restart.
class UnsupportedPorts {
 public:
  void add(const std::string& port) {
    std::lock_guard lock(mu_);
    ports_.insert(port);
  }
  bool contains(const std::string& port) const {
    std::lock_guard lock(mu_);
    return ports_.contains(port);
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> ports_;
};

struct LinkContext {
  std::function<common::system::SystemSettings()> settings;
  orv_types::device::DeviceList lab_devices;
  std::shared_ptr<UnsupportedPorts> unsupported = std::make_shared<UnsupportedPorts>();
  // The lab's reports of unsent commands, shared with its device-action handler.
  std::shared_ptr<orv_app_lib::state::LabReports> reports = std::make_shared<orv_app_lib::state::LabReports>();
};

// What a link whose port failed leaves: its bus receiver where it stopped
// reading and the devices it served, so that the device commands for them
// still on the bus are told to the lab.
struct Leftovers {
  orv_events::events::Receiver rx;
  std::vector<std::uint8_t> devices;
};

// Handle of a running link task.
class WorkerTask {
 public:
  virtual ~WorkerTask() = default;
  virtual bool finished() const = 0;
  // What the link left when its port failed; there before its InterfaceError
  // is sent, and taken once.
  virtual std::optional<Leftovers> take_leftovers() = 0;
};

// Tells the lab (its room and its recipe connections) `text` of unsent
// device commands, with an error line limited as the input of `source`.
void tell_lab(const std::string& source, std::string_view line_prefix, const std::string& text,
              const orv_events::events::Sender& global);

struct DeviceCommWorker {
  PortInfo port;
  LinkContext context;
  common::system::SystemSettings settings;
  std::uint64_t id = 0;

  // Starts the link on its own strand of `ex`; it ends on Shutdown or when
  // its port fails (then its devices go missing and `local` hears of it).
  std::shared_ptr<WorkerTask> spawn(const boost::asio::any_io_executor& ex, orv_events::events::Sender global,
                                    EventSender local, EventReceiver commands, EventSender hal) const;
};

}  // namespace orv_bg::comm::serial::worker
