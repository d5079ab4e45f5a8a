/*
 * Describes the request and answer bodies of the routes as plain structs, followed by the tables
 * that tie their members to JSON keys. Input with a static reader becomes a filled struct, and
 * where that reader returns a Result, a bad input comes back as an error text instead. For
 * recorded parameters, param_window turns one optional part of the request and the number of
 * stored records into the bounds of a window, and the answer carries bounds beside its rows. The
 * structs hold no lock and no shared state.
 */
#pragma once
// Records of the live-lab routes: devices, containers, simulation and
// recorded parameters, recipe queueing and status.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "common/types/user_json.hpp"
#include "orv_app_lib/web/codec.hpp"
#include "orv_app_lib/web/serde.hpp"
#include "orv_param/sim_param.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web::app {

struct AddDeviceRequestPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<AddDeviceRequestPayload, std::string> from_json(std::string_view text);
  std::string type;
};

struct AddContainerRequestPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<AddContainerRequestPayload, std::string> from_json(std::string_view text);
  std::string type;
};

// One entry per container: id -> the container's JSON object or null.
struct AddContainerResponsePayload {
  // An empty value still keeps its id in the answer, which a missing entry would not. The map is
  // ordered, so walking it gives ascending ids.
  std::map<std::uint64_t, std::optional<common::json::Json>> containers;
};

struct GetSimParamsPayload {
  // Eight bits wide, so ids run from 0 to 255; the default 0 is itself a possible id and does not
  // mark a missing one.
  std::uint8_t device_id = 0;
  static orv_util::Result<GetSimParamsPayload, std::string> from_query(const QueryPairs& q);
};

struct UpdateSimParamsPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<UpdateSimParamsPayload, std::string> from_json(std::string_view text);
  std::uint8_t device_id = 0;
  std::vector<orv_param::SimParam> params;
};

struct GetUserParamsFromStateResponsePayload {
  // Both are JSON trees built beforehand, so this struct does not fix the shape of what is inside
  // them.
  std::optional<common::json::Json> stored_device_params;
  std::optional<common::json::Json> stored_user_params;
};

struct UserParamRequest {
  std::optional<std::int64_t> older_than;  // read, not used by the window
  std::optional<std::uint64_t> end;
  std::optional<std::uint64_t> limit;
};

struct ParamsRequest {
  // Each part is optional, and param_window takes the optional itself, so a caller can pass an
  // absent part on without a case of its own.
  std::optional<UserParamRequest> device;
  std::optional<UserParamRequest> user;
};

struct GetUserParamsFromDbRequestPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<GetUserParamsFromDbRequestPayload, std::string> from_json(std::string_view text);
  ParamsRequest params;
  std::string request_id;
};

inline constexpr std::uint64_t default_params_limit = 50000;

// Both bounds are unsigned. An end of 10 less a limit of 50 would wrap round to a huge start
// instead of going below zero, so such a subtraction needs a floor at 0.
struct Window {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// The window over `stored` records; an "end" past the stored records is
// limited to their number.
Window param_window(const std::optional<UserParamRequest>& req, std::uint64_t stored);

struct ParamDataRef {
  std::vector<common::json::Json> data;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The request has a request_id too; carrying one here lets a client match an answer to its
// question when several are under way.
struct ParamsResponseRef {
  ParamDataRef device;
  ParamDataRef user;
  std::string request_id;
  common::types::user::UserId user_id;
};

struct QueueRecipeRequestPayload {
  std::optional<std::string> code;
  // Three states: an empty value means that no usable choice was given, so a 2 in the request
  // cannot be told from a missing key, while 0 gives a definite false.
  std::optional<bool> force;  // true, false, 1 or 0; anything else counts as absent
};

struct QueueRecipeResponsePayload {
  std::uint64_t active_recipe = 1;
};

struct GetRecipeStatusQuery {
  std::optional<std::string> user_id;
  // Returns the struct itself and not a Result, so there is no way to report a bad query; user_id
  // stays plain text that the caller has yet to interpret.
  static GetRecipeStatusQuery from_query(const QueryPairs& q);
};

struct InnerPayload {
  std::uint64_t active = 0;
  std::uint64_t status = 0;
};

struct GetRecipeStatusResponsePayload {
  InnerPayload recipe;
};

}  // namespace orv_app_lib::web::app

namespace common::json {
namespace app_ = orv_app_lib::web::app;
// These specialisations must be seen before the first use of the template for their type, so code
// that reads or writes one of the structs has to include this header.
template <>
struct Record<app_::AddDeviceRequestPayload> {
  static constexpr std::string_view name = "AddDeviceRequestPayload";
  // The quoted text is the key on the wire. Renaming the member leaves the JSON as it was, while
  // changing the text breaks the clients that send it.
  static constexpr auto fields = std::make_tuple(field("type", &app_::AddDeviceRequestPayload::type));
};
template <>
struct Record<app_::AddContainerRequestPayload> {
  static constexpr std::string_view name = "AddContainerRequestPayload";
  static constexpr auto fields = std::make_tuple(field("type", &app_::AddContainerRequestPayload::type));
};
// A Codec instead of a Record, because the map itself is the answer: one container 7 without an
// object gives {"7": null}, not {"containers": {"7": null}}. Only writing is defined, as this type
// is not read back.
template <>
struct Codec<app_::AddContainerResponsePayload> {
  static Json write(const app_::AddContainerResponsePayload& p) { return to_value(p.containers); }
};
template <>
struct Record<app_::UpdateSimParamsPayload> {
  using P = app_::UpdateSimParamsPayload;
  static constexpr std::string_view name = "UpdateSimParamsPayload";
  static constexpr auto fields = std::make_tuple(field("device_id", &P::device_id), field("params", &P::params));
};
template <>
struct Record<app_::GetUserParamsFromStateResponsePayload> {
  using P = app_::GetUserParamsFromStateResponsePayload;
  static constexpr std::string_view name = "GetUserParamsFromStateResponsePayload";
  static constexpr auto fields = std::make_tuple(field("stored_device_params", &P::stored_device_params),
                                                 field("stored_user_params", &P::stored_user_params));
};
template <>
struct Record<app_::UserParamRequest> {
  using P = app_::UserParamRequest;
  static constexpr std::string_view name = "UserParamRequest";
  static constexpr auto fields = std::make_tuple(field("older_than", &P::older_than), field("end", &P::end),
                                                 field("limit", &P::limit));
};
template <>
struct Record<app_::ParamsRequest> {
  using P = app_::ParamsRequest;
  static constexpr std::string_view name = "ParamsRequest";
  static constexpr auto fields = std::make_tuple(field("device", &P::device), field("user", &P::user));
};
template <>
struct Record<app_::GetUserParamsFromDbRequestPayload> {
  using P = app_::GetUserParamsFromDbRequestPayload;
  static constexpr std::string_view name = "GetUserParamsFromDbRequestPayload";
  static constexpr auto fields = std::make_tuple(field("params", &P::params), field("request_id", &P::request_id));
};
template <>
struct Record<app_::ParamDataRef> {
  using P = app_::ParamDataRef;
  static constexpr std::string_view name = "ParamDataRef";
  static constexpr auto fields = std::make_tuple(field("data", &P::data), field("start", &P::start),
                                                 field("end", &P::end));
};
template <>
struct Record<app_::ParamsResponseRef> {
  using P = app_::ParamsResponseRef;
  static constexpr std::string_view name = "ParamsResponseRef";
  static constexpr auto fields = std::make_tuple(field("device", &P::device), field("user", &P::user),
                                                 field("request_id", &P::request_id), field("user_id", &P::user_id));
};
template <>
struct Record<app_::QueueRecipeRequestPayload> {
  using P = app_::QueueRecipeRequestPayload;
  static constexpr std::string_view name = "QueueRecipeRequestPayload";
  // `force` names its own codec, which is what lets 1 and 0 stand for true and false; without the
  // `via` it would be read as an ordinary optional bool.
  static constexpr auto fields = std::make_tuple(
      field("code", &P::code), field("force", &P::force).via<orv_app_lib::web::serde::OptionalBoolFromIntCodec>());
};
template <>
struct Record<app_::QueueRecipeResponsePayload> {
  static constexpr std::string_view name = "QueueRecipeResponsePayload";
  static constexpr auto fields = std::make_tuple(
      field("active_recipe", &app_::QueueRecipeResponsePayload::active_recipe));
};
template <>
struct Record<app_::InnerPayload> {
  static constexpr std::string_view name = "InnerPayload";
  static constexpr auto fields = std::make_tuple(field("active", &app_::InnerPayload::active),
                                                 field("status", &app_::InnerPayload::status));
};
template <>
struct Record<app_::GetRecipeStatusResponsePayload> {
  static constexpr std::string_view name = "GetRecipeStatusResponsePayload";
  // The inner record is nested under its key, so a default answer is {"recipe": {"active": 0,
  // "status": 0}}.
  static constexpr auto fields = std::make_tuple(field("recipe", &app_::GetRecipeStatusResponsePayload::recipe));
};
}  // namespace common::json
