#pragma once
// Client request names and the request message [name, payload].

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "orv_events/error.hpp"
#include "orv_util/result.hpp"

namespace orv_events::request {

enum class Request : std::uint8_t {
  AddDevice,
  ClearDeviceRecordables,
  ClearSetup,
  ClearUserRecordables,
  Connect,
  CreateConnections,
  CreateContainers,
  CreateInsert,
  CreatePidControllers,
  DeleteConnection,
  DeleteConnections,
  DeleteContainers,
  DeleteDevices,
  DeleteInserts,
  DeletePidControllers,
  DeviceAction,
  Disconnect,
  DoRecipeInput,
  DoRecipePrompt,
  EstopRecipe,
  GetConnections,
  GetDevice,
  GetDeviceLive,
  GetDevicesInserts,
  GetRecipeInput,
  GetRecipeInputValue,
  GetRecipeIsActive,
  GetRecipePrompt,
  GetRecipeStatus,
  GetRecipeStdout,
  GetSetup,
  GetSetupIsLoading,
  GetStoredUserParams,
  Join,
  KillRecipe,
  Leave,
  ListRooms,
  MissingLabDevice,
  None,
  PauseRecipe,
  RefreshDevices,
  RefreshSetup,
  RegisterProcess,
  ResetActionQueue,
  RunRecipe,
  SetRecipeInput,
  SetRecipePrompt,
  UpdateConnections,
  UpdateContainers,
  UpdateInsert,
  UpdatePidControllers,
  UpdateProcess,
  UpdateSandboxData,
  UpdateUserParams,
  UpdateUserRecordables,
};
inline constexpr std::size_t kRequestCount = 55;

// The wire name ("add_device").
std::string_view to_str(Request r);
// Exact match of a wire name; InvalidAction carrying the text otherwise.
orv_util::Result<Request, error::Error> from_str(std::string_view text);

struct RequestMessage {
  std::string request;  // as the client sent it
  common::json::Json payload;

  // Compact text of [request, payload].
  orv_util::Result<std::string, error::Error> to_string() &&;
  // The form whose payload travels as JSON text: ["name","<payload JSON>"].
  static orv_util::Result<RequestMessage, error::Error> from_text(std::string_view text);

  bool operator==(const RequestMessage &) const = default;
};

}  // namespace orv_events::request

// Read from [request, payload] (exactly two elements) or from an object with
// the keys "request" and "payload".
template <>
struct common::json::Record<orv_events::request::RequestMessage> {
  using T = orv_events::request::RequestMessage;
  static constexpr std::string_view name = "RequestMessage";
  static constexpr auto fields = std::make_tuple(field("request", &T::request), field("payload", &T::payload));
};
