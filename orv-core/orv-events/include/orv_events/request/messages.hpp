/*
 * Declares one plain struct per client request payload and, at the end, binds each to JSON through
 * a common::json::Record specialization listing its fields. A struct without such a specialization
 * has no record form here, so a new member needs both its declaration and a field entry. The
 * structs hold data only, except that the add-device request is converted by into_event, an
 * rvalue-qualified call that uses up the request and yields the event record. Optional members
 * keep an absent value apart from a false or empty one.
 */
#pragma once
// Payload records of client requests. Each reads from an object keyed by its
// field names or from an array of its values in field order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/interface/interface.hpp"
#include "common/json/json.hpp"
#include "common/types/user.hpp"
#include "common/types/user_json.hpp"
#include "orv_param/param.hpp"

namespace common::system {
// Only named by reference below, so the incomplete type is enough; code that calls into_event
// needs its full definition.
struct SystemSettings;
}

namespace orv_events::events::messages {
// Declared rather than included because orv_events/events.hpp includes this header, and including
// it back would make a cycle. Callers of into_event need that header for the complete return type.
struct AddDeviceMessage;
}

namespace orv_events::request::messages {

using common::json::Json;
using common::types::user::UserId;

// A channel count of at most 255.
struct ChannelCountCodec {
  static common::json::Result<std::uint64_t> read(const Json& v);
  // Writes the number unchecked: a size of 300 set in code goes out as 300, although the limit
  // applies when reading.
  static Json write(std::uint64_t n) { return Json(n); }
};

struct JoinMessage {
  UserId user_id = UserId::lab();
  UserId app_user_id = UserId::lab();
};

struct AddContainerMessage {
  Json containers;
};

// A client's add-device request.
struct AddDeviceMessage {
  std::string device_type;
  // The member type is wider than the allowed range; the bound comes from the codec named in this
  // field's record entry, not from the type.
  std::uint64_t size = 0;
  std::uint16_t kind = 0;
  std::optional<std::string> name;
  common::interface::Interface interface = common::interface::Interface::Sim;

  // The event record a user's setup creates the device from: no id, no parent,
  // no stored state; recorded from the start when the devices section says so.
  events::messages::AddDeviceMessage into_event(const UserId& user, const common::system::SystemSettings& settings) &&;
};

struct GetDeviceMessage {
  std::uint8_t device_id = 0;
};

struct GetDeviceLiveMessage {
  std::uint8_t device_id = 0;
};

struct RefreshDevicesMessage {
  std::optional<bool> force;
};

struct ClearDeviceRecordablesMessage {
  std::optional<std::vector<std::uint8_t>> ids;
  std::optional<bool> all;
  // events::messages::ClearDeviceRecordableMessage holds this record and defaults its own
  // comparison, which would be deleted without this one.
  bool operator==(const ClearDeviceRecordablesMessage&) const = default;
};

struct UpdateUserParamsMessage {
  std::vector<orv_param::Param> params;
};

struct UpdateStoredUserParamsMessage {
  std::vector<orv_param::Param> params;
};

struct ClearStoredUserParamsMessage {
  std::optional<bool> all;
  std::optional<std::vector<std::string>> params;
};

struct RegisterProcessMessage {
  std::uint64_t pid = 0;
};

struct UpdateProcessStatusMessage {
  std::string status;
};

struct RunRecipeMessage {
  std::optional<bool> force;
  // Emergency-resume choices per device: 1 for each channel to resume.
  std::optional<std::map<std::uint8_t, std::vector<std::uint8_t>>> device_ids;
};

struct DoRecipeInputMessage {
  Json value;
};

struct DeleteDevicesMessage {
  std::vector<std::uint8_t> ids;
};

struct DeleteConnectionsMessage {
  std::vector<std::uint64_t> ids;
};

struct DeleteContainersMessage {
  std::vector<std::uint64_t> ids;
};

}  // namespace orv_events::request::messages

// Must be used at global scope, since it specializes a template of common::json. The alias T lets
// the entries write &T::member, and the variadic part carries any number of field entries.
#define ORV_EVENTS_RECORD(Type, ...)                                 \
  template <>                                                        \
  struct common::json::Record<orv_events::request::messages::Type> { \
    using T = orv_events::request::messages::Type;                   \
    static constexpr std::string_view name = #Type;                  \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);     \
  };

// Entry order is the order of the array form: element 0 is user_id and element 1 is app_user_id,
// so swapping the entries would exchange the two ids for array senders.
ORV_EVENTS_RECORD(JoinMessage, field("user_id", &T::user_id), field("app_user_id", &T::app_user_id))
ORV_EVENTS_RECORD(AddContainerMessage, field("containers", &T::containers))
ORV_EVENTS_RECORD(AddDeviceMessage, field("device_type", &T::device_type),
                  field("size", &T::size).via<orv_events::request::messages::ChannelCountCodec>(),
                  field("kind", &T::kind), field("name", &T::name), field("interface", &T::interface))
ORV_EVENTS_RECORD(GetDeviceMessage, field("device_id", &T::device_id))
ORV_EVENTS_RECORD(GetDeviceLiveMessage, field("device_id", &T::device_id))
ORV_EVENTS_RECORD(RefreshDevicesMessage, field("force", &T::force))
ORV_EVENTS_RECORD(ClearDeviceRecordablesMessage, field("ids", &T::ids), field("all", &T::all))
ORV_EVENTS_RECORD(UpdateUserParamsMessage, field("params", &T::params))
ORV_EVENTS_RECORD(UpdateStoredUserParamsMessage, field("params", &T::params))
ORV_EVENTS_RECORD(ClearStoredUserParamsMessage, field("all", &T::all), field("params", &T::params))
ORV_EVENTS_RECORD(RegisterProcessMessage, field("pid", &T::pid))
ORV_EVENTS_RECORD(UpdateProcessStatusMessage, field("status", &T::status))
ORV_EVENTS_RECORD(RunRecipeMessage, field("force", &T::force), field("device_ids", &T::device_ids))
ORV_EVENTS_RECORD(DoRecipeInputMessage, field("value", &T::value))
ORV_EVENTS_RECORD(DeleteDevicesMessage, field("ids", &T::ids))
ORV_EVENTS_RECORD(DeleteConnectionsMessage, field("ids", &T::ids))
ORV_EVENTS_RECORD(DeleteContainersMessage, field("ids", &T::ids))

#undef ORV_EVENTS_RECORD
