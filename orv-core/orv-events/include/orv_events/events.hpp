#pragma once
// The process-wide event enumeration and the holder of its broadcast.
//
//   orv_events::events::GlobalChannels channels(4096);
//   auto mine = channels.clone();                 // sees events sent from now on
//   channels.send(GlobalEvent::shutdown());
//   auto r = mine.receiver.recv();                // r.value->kind() == Kind::Shutdown

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/device/kinds.hpp"
#include "common/interface/interface.hpp"
#include "common/interface/message.hpp"
#include "common/json/json.hpp"
#include "common/types/user.hpp"
#include "orv_events/broadcast.hpp"
#include "orv_events/error.hpp"
#include "orv_events/recorded.hpp"
#include "orv_events/request.hpp"
#include "orv_events/request/messages.hpp"
#include "orv_events/socket_address.hpp"
#include "orv_param/param.hpp"
#include "orv_util/result.hpp"

namespace orv_events::response {
enum class Response : std::uint8_t;
}

namespace orv_events::events {

using common::interface::InterfaceMessage;
using common::types::user::UserId;

namespace messages {

// Asks a user's setup for a new device.
struct AddDeviceMessage {
  UserId user_id = UserId::lab();
  std::optional<std::uint8_t> device_id;  // absent: the device list chooses
  common::device::kinds::DeviceMapping mapping;
  std::optional<std::string> name;
  common::interface::Interface interface = common::interface::Interface::Sim;
  common::device::CreationDefault defaults;
  std::optional<std::uint8_t> virtual_device_id;  // the parent of a child device
  std::optional<common::json::Json> json;         // a stored prior state
  bool operator==(const AddDeviceMessage&) const = default;
};

struct ClearDeviceRecordableMessage {
  UserId user_id = UserId::lab();
  request::messages::ClearDeviceRecordablesMessage message;
  bool operator==(const ClearDeviceRecordableMessage&) const = default;
};

struct ClearUserRecordableMessage {
  UserId user_id = UserId::lab();
  std::optional<bool> all;
  std::optional<std::vector<std::string>> params;
  bool operator==(const ClearUserRecordableMessage&) const = default;
};

struct DeleteDeviceMessage {
  UserId user_id = UserId::lab();
  std::uint8_t device_id = 0;
  bool operator==(const DeleteDeviceMessage&) const = default;
};

// Recorded values by device id, in the order they were taken (one pass's
// visit order), one entry per device.
using RecordedValues = std::vector<std::pair<std::uint8_t, RecordedEntry>>;

// The values one device recorded, or those of every device of one user that
// one pass recorded: each entry is read under its own id. `device_id` is the
// first entry's.
struct DeviceRecordableUpdatedMessage {
  UserId user_id = UserId::lab();
  std::uint8_t device_id = 0;
  RecordedValues data;
  bool operator==(const DeviceRecordableUpdatedMessage&) const = default;
};

struct EstopMessage {
  UserId user_id = UserId::lab();
  std::optional<std::uint8_t> device_id;
  bool operator==(const EstopMessage&) const = default;
};

// The failed link: its kind and number (a serial link's worker id).
struct InterfaceErrorSource {
  enum class Kind : std::uint8_t { Ethernet, Serial, Sim, Can, Pal, Virtual };
  Kind kind = Kind::Serial;
  std::size_t id = 0;
  bool operator==(const InterfaceErrorSource&) const = default;
};

// Rides with a request on the bus and tells its publisher once: when the
// request has been served (true), or when the last copy of its event is gone
// unserved (false), so the publisher can bound what it has out and knows what
// was lost. Any thread.
class InFlight {
 public:
  explicit InFlight(std::function<void(bool served)> on_done) : on_done_(std::move(on_done)) {}
  ~InFlight() { finish(false); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Served. Later calls do nothing.
  void done() const { finish(true); }

 private:
  void finish(bool served) const {
    if (!done_.exchange(true, std::memory_order_acq_rel) && on_done_) on_done_(served);
  }
  std::function<void(bool)> on_done_;
  mutable std::atomic<bool> done_{false};
};

struct RxTcpSocketMessage {
  SocketAddress client_address;
  UserId user_id = UserId::lab();
  std::string data;
  std::shared_ptr<const InFlight> in_flight;  // none from publishers that do not count
  // `data` as read into a request by its publisher (the default request when
  // it does not read as one); none: the receiver reads `data` itself.
  std::optional<request::RequestMessage> request;
  // Who the lines it causes are limited by (the sender's peer process); none:
  // by its client address.
  std::string source;
  bool operator==(const RxTcpSocketMessage& o) const {
    return client_address == o.client_address && user_id == o.user_id && data == o.data;
  }
};
// "RxTcpSocketMessage { client_address: ..., user_id: ..., data: "..." }"
std::string debug(const RxTcpSocketMessage& m);

struct TxTcpSocketMessage {
  std::optional<SocketAddress> client_address;  // absent: every client of user_id
  UserId user_id = UserId::lab();
  std::optional<response::Response> response;  // only clients registered for it
  std::string payload;
  bool operator==(const TxTcpSocketMessage&) const = default;
};

struct TxWebSocketMessage {
  UserId user_id = UserId::lab();
  std::string payload;
  bool operator==(const TxWebSocketMessage&) const = default;
};

struct UserRecordableUpdatedMessage {
  UserId user_id = UserId::lab();
  std::vector<orv_param::Param> data;
  bool operator==(const UserRecordableUpdatedMessage&) const = default;
};

}  // namespace messages

class GlobalEvent {
 public:
  enum class Kind : std::uint8_t {
    AddCommWorker,
    AddDevice,
    ClearDeviceRecordables,
    ClearUserRecordables,
    DeleteDevice,
    DeviceRecordableUpdated,
    Estop,
    HandleInterfaceData,
    InterfaceError,
    MissingDevice,
    ResetLabDevices,
    Restart,
    RxTcpSocket,
    SendInterfaceData,
    Shutdown,
    StopAllWorkers,
    StopCommWorker,
    TxTcpSocket,
    TxWebSocket,
    UserRecordableUpdated,
  };

  template <Kind K>
  struct Unit {
    bool operator==(const Unit&) const = default;
  };
  // No default member initializer: the variant below needs this type
  // complete inside the class, before clang has read such an initializer.
  template <Kind K>
  struct WorkerId {
    std::uint8_t id;
    bool operator==(const WorkerId&) const = default;
  };
  struct MissingDeviceId {
    std::uint8_t id = 0;
    bool operator==(const MissingDeviceId&) const = default;
  };
  struct InterfaceData {
    std::vector<InterfaceMessage> messages;
    bool operator==(const InterfaceData&) const = default;
  };
  // A frame to send, kept behind a pointer: its payload buffer is 4 KB and
  // would otherwise make every event, however small, that large.
  struct OutgoingFrame {
    std::shared_ptr<const InterfaceMessage> message;  // never null
    bool operator==(const OutgoingFrame& o) const { return *message == *o.message; }
  };

  // One alternative per kind, in kind order.
  using Variant = std::variant<
      WorkerId<Kind::AddCommWorker>, messages::AddDeviceMessage, messages::ClearDeviceRecordableMessage,
      messages::ClearUserRecordableMessage, messages::DeleteDeviceMessage, messages::DeviceRecordableUpdatedMessage,
      messages::EstopMessage, InterfaceData, messages::InterfaceErrorSource, MissingDeviceId,
      Unit<Kind::ResetLabDevices>, Unit<Kind::Restart>, messages::RxTcpSocketMessage, OutgoingFrame,
      Unit<Kind::Shutdown>, Unit<Kind::StopAllWorkers>, WorkerId<Kind::StopCommWorker>, messages::TxTcpSocketMessage,
      messages::TxWebSocketMessage, messages::UserRecordableUpdatedMessage>;

  GlobalEvent(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, GlobalEvent> && !std::is_same_v<std::remove_cvref_t<T>, Variant> &&
           std::is_constructible_v<Variant, T&&>) GlobalEvent(T&& payload)
      : v_(std::forward<T>(payload)) {}  // NOLINT(google-explicit-constructor)

  static GlobalEvent add_comm_worker(std::uint8_t id) { return Variant(WorkerId<Kind::AddCommWorker>{id}); }
  static GlobalEvent stop_comm_worker(std::uint8_t id) { return Variant(WorkerId<Kind::StopCommWorker>{id}); }
  static GlobalEvent handle_interface_data(std::vector<InterfaceMessage> m) {
    return Variant(InterfaceData{std::move(m)});
  }
  static GlobalEvent missing_device(std::uint8_t id) { return Variant(MissingDeviceId{id}); }
  static GlobalEvent send_interface_data(InterfaceMessage m) {
    return Variant(OutgoingFrame{std::make_shared<const InterfaceMessage>(std::move(m))});
  }
  static GlobalEvent reset_lab_devices() { return Variant(Unit<Kind::ResetLabDevices>{}); }
  static GlobalEvent restart() { return Variant(Unit<Kind::Restart>{}); }
  static GlobalEvent shutdown() { return Variant(Unit<Kind::Shutdown>{}); }
  static GlobalEvent stop_all_workers() { return Variant(Unit<Kind::StopAllWorkers>{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class T>
  const T* get() const {
    if constexpr (std::is_same_v<T, InterfaceMessage>) {
      const auto* f = std::get_if<OutgoingFrame>(&v_);
      return f ? f->message.get() : nullptr;
    } else {
      return std::get_if<T>(&v_);
    }
  }
  // "Shutdown", "DeviceRecordableUpdated(...)", ...
  std::string debug() const;
  bool operator==(const GlobalEvent&) const = default;

 private:
  Variant v_;
};

// The kind's name as shown in diagnostics.
std::string_view kind_name(GlobalEvent::Kind k);

// The bits of these kinds, for Receiver::wake_for and Receiver::serve.
constexpr std::uint64_t kind_bits(std::initializer_list<GlobalEvent::Kind> kinds) {
  std::uint64_t bits = 0;
  for (auto k : kinds) bits |= std::uint64_t{1} << static_cast<unsigned>(k);
  return bits;
}

using Sender = broadcast::Sender<GlobalEvent>;
using Receiver = broadcast::Receiver<GlobalEvent>;
using RecvResult = broadcast::RecvResult<GlobalEvent>;

// Sends on a sender handle; ChannelSend (the event handed back) when no
// receiver exists. Never waits.
orv_util::Status<error::Error> send(const Sender& tx, GlobalEvent event);

// A sender and this holder's own receiver on one broadcast of GlobalEvent.
class GlobalChannels {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;
  static constexpr std::size_t kServerCapacity = 4096;

  // A new channel with room for `capacity` events (0 is taken as 1).
  explicit GlobalChannels(std::size_t capacity = kDefaultCapacity);

  // A further sender copy and a new receiver at the channel's current end.
  GlobalChannels clone() const { return GlobalChannels(sender, sender.subscribe()); }
  GlobalChannels(const GlobalChannels& o) : GlobalChannels(o.clone()) {}
  GlobalChannels& operator=(const GlobalChannels& o) {
    if (this != &o) *this = o.clone();
    return *this;
  }
  GlobalChannels(GlobalChannels&&) noexcept = default;
  GlobalChannels& operator=(GlobalChannels&&) noexcept = default;

  orv_util::Status<error::Error> send(GlobalEvent event) const { return events::send(sender, std::move(event)); }

  Sender sender;
  Receiver receiver;

 private:
  GlobalChannels(Sender s, Receiver r) : sender(std::move(s)), receiver(std::move(r)) {}
  explicit GlobalChannels(std::pair<Sender, Receiver> p) : sender(std::move(p.first)), receiver(std::move(p.second)) {}
};

}  // namespace orv_events::events
