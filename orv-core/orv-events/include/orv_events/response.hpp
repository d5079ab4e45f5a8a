#pragma once
// Response names, response messages and their text form, acknowledgements and
// the payload records sent with several names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "common/types/user.hpp"
#include "common/types/user_json.hpp"
#include "orv_events/error.hpp"
#include "orv_events/live.hpp"
#include "orv_events/recorded.hpp"
#include "orv_param/param.hpp"
#include "orv_util/result.hpp"

namespace orv_events::response {

enum class Response : std::uint8_t {
  ClearedUserRecordables,
  CreatedConnections,
  CreatedPidControllers,
  DeletedConnections,
  DeletedContainers,
  DeletedDevices,
  DeletedPidControllers,
  DeviceRecordableUpdated,
  Error,
  GetDevice,
  GetDeviceLive,
  GetRecipeInput,
  GetRecipeInputValue,
  GetRecipePrompt,
  GetSetup,
  Joined,
  MissingLabDevice,
  RecipeStatus,
  RecordablesUpdated,
  RegisteredUser,
  SetupRefreshed,
  UpdatedContainers,
  UpdatedPidControllers,
  UpdatedUserParams,
};
inline constexpr std::size_t kResponseCount = 24;

// The wire name ("joined").
std::string_view to_str(Response r);
// The kind name ("Joined").
std::string_view debug_name(Response r);
// Exact match of a wire name; InvalidResponse carrying the text otherwise.
orv_util::Result<Response, error::Error> from_str(std::string_view text);

// All names in declaration order, from either end.
class ResponseIter {
 public:
  std::optional<Response> next();
  std::optional<Response> next_back();
  // Skips n names from the front, then gives the next one.
  std::optional<Response> nth(std::size_t n);

 private:
  std::size_t front_ = 0;
  std::size_t back_ = 0;
};

using common::json::Json;
using common::types::user::UserId;

struct GetDeviceLivePayloadMessage;

struct ResponseMessage {
  Response response = Response::Error;
  Json payload;

  static orv_util::Result<ResponseMessage, error::Error> from(const GetDeviceLivePayloadMessage& m);

  // ["<name>","<payload as compact JSON text, keys sorted>"].
  orv_util::Result<std::string, error::Error> to_text() const;
  // The mirror of to_text; further elements are ignored.
  static orv_util::Result<ResponseMessage, error::Error> from_text(std::string_view text);
  // [name, payload] where the payload is a JSON text or a JSON value.
  static orv_util::Result<ResponseMessage, error::Error> from_value(const Json& v);

  bool operator==(const ResponseMessage&) const = default;
};

// The frame text ["<name>","<payload>"]: both written as JSON strings, the
// payload text embedded as it is (control characters escaped).
std::string frame_text(std::string_view name, std::string_view payload);

// ["<name>","ack"] and ["ok","ack"].
std::string ack(std::string_view name);
std::string ack_ok();

struct RegisteredUserPayload {
  std::string application_version;
};

struct JoinedPayloadMessage {
  UserId user_id = UserId::lab();
};

struct MissingLabDevicePayloadMessage {
  std::uint8_t device_id = 0;
  UserId user_id = UserId::lab();
};

struct DeletedDevicesPayloadMessage {
  std::vector<std::uint8_t> device_ids;
  std::optional<std::int64_t> session_timestamp;
};

struct DeletedContainersPayloadMessage {
  std::vector<std::uint64_t> container_ids;
  std::optional<std::int64_t> session_timestamp;
};

struct DeletedConnectionsPayloadMessage {
  std::vector<std::uint64_t> connection_ids;
  std::optional<std::int64_t> session_timestamp;
};

struct GetDeviceLivePayloadMessage {
  std::uint8_t device_id = 0;
  UserId user_id = UserId::lab();
  std::shared_ptr<const live::LiveJson> live;

  common::json::Result<Json> to_json() const;
  // The text of the GetDeviceLive message carrying this record.
  orv_util::Result<std::string, error::Error> to_text() const;
};

// The room's periodic batch of recorded values, sent as
// {"u":[<param>,...],"d":[{"<id>":<values>},...]}: one one-entry object per
// device, in the order the values came. The devices' part is written as text
// as they come.
class RecordablesBatch {
 public:
  void add_device(std::uint8_t device_id, const orv_events::events::messages::RecordedEntry& values);
  void add_user(const std::vector<orv_param::Param>& params);
  bool empty() const { return u_.empty() && d_.empty(); }
  // The batch's text; the batch is emptied, keeping its storage.
  std::string take_text();

 private:
  std::vector<orv_param::Param> u_;
  std::string d_;  // the devices' objects, comma-separated
};

// Compact text of a directly written record (keys in declaration order).
template <class T>
std::string to_text(const T& record) {
  return common::json::to_string(record);
}

}  // namespace orv_events::response

#define ORV_EVENTS_RECORD(Type, ...)                             \
  template <>                                                    \
  struct common::json::Record<orv_events::response::Type> {      \
    using T = orv_events::response::Type;                        \
    static constexpr std::string_view name = #Type;              \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

ORV_EVENTS_RECORD(RegisteredUserPayload, field("application_version", &T::application_version))
ORV_EVENTS_RECORD(JoinedPayloadMessage, field("user_id", &T::user_id))
ORV_EVENTS_RECORD(MissingLabDevicePayloadMessage, field("device_id", &T::device_id), field("user_id", &T::user_id))
ORV_EVENTS_RECORD(DeletedDevicesPayloadMessage, field("device_ids", &T::device_ids),
                  field("session_timestamp", &T::session_timestamp))
ORV_EVENTS_RECORD(DeletedContainersPayloadMessage, field("container_ids", &T::container_ids),
                  field("session_timestamp", &T::session_timestamp))
ORV_EVENTS_RECORD(DeletedConnectionsPayloadMessage, field("connection_ids", &T::connection_ids),
                  field("session_timestamp", &T::session_timestamp))

#undef ORV_EVENTS_RECORD

template <>
struct common::json::Codec<orv_events::response::Response> {
  static Result<orv_events::response::Response> read(const Json& v);
  static Json write(orv_events::response::Response r) { return Json(std::string(orv_events::response::to_str(r))); }
};
