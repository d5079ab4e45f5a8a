/*
 * Holds the plain data that the administration routes exchange, mostly as JSON, and ties the JSON
 * keys to struct members. Two requests enter through static readers that return either a filled
 * struct or an error text: from_json for the Wi-Fi body, from_query for the library path. The JSON
 * structs are described by the Record specializations at the end, which pair key strings with
 * member pointers. The structs share no state and call none of each other's methods, so each can
 * be changed alone, as long as its Record is kept in step.
 */
#pragma once
// Records of the system administration routes.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "orv_app_lib/web/codec.hpp"
#include "orv_app_lib/web/data_row.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web::system {

// The application settings row as sent by a client: seven optional keys, no id.
struct AppSettingsRow {
  // An optional without a value differs from a real false, 0 or empty text, so test for a value
  // before using one of these.
  std::optional<std::string> registration_code;
  std::optional<bool> cycle_registration_code;
  std::optional<std::int32_t> password_expiration_days;
  std::optional<std::int32_t> allowed_failed_login_attempts;
  std::optional<std::int32_t> failed_login_lockout_min;
  std::optional<std::int32_t> log_file_purge_days;
  std::optional<std::string> time_sync_address;
};

struct ConnectToWifiNetworkRequestPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<ConnectToWifiNetworkRequestPayload, std::string> from_json(std::string_view text);
  // Once in the struct, a missing key cannot be told from empty text; only the result of from_json
  // can report it.
  std::string essid;
  std::string passkey;
};

// Filled from the query string and not from a body, so it has no Record below. A missing or
// repeated path ends in the error text, which is why the member need not be optional.
struct GetLibraryPathQuery {
  std::string path;
  // "path" exactly once; other names ignored.
  static orv_util::Result<GetLibraryPathQuery, std::string> from_query(const QueryPairs& q);
};

// Build it with make(), which takes the three counts and leaves pct_done to be derived: chunk 1 of
// 4 gives 0.25, a fraction and not a percentage. Filled by hand, pct_done stays 0 unless it is set
// too.
struct ChunkUploadResponsePayload {
  std::int64_t chunk = 0;
  std::int64_t chunks = 0;
  std::int64_t file_size = 0;
  float pct_done = 0;  // chunk / chunks, 1 at the last chunk
  static ChunkUploadResponsePayload make(std::int64_t chunk, std::int64_t chunks, std::int64_t file_size);
};

struct GetPythonPackagesResponsePayload {
  std::vector<std::array<std::string, 2>> python_packages;  // [name, version]
};

// The system overview. "status", "system_settings", "datetime" and the values
// of "network_interfaces" are the JSON forms of their owners' records.
struct GetSystemSettingsResponsePayload {
  // The compiler cannot check the shape of these ready-made values, so a change in an owner's
  // record reaches the client without any error here.
  common::json::Json status;
  common::json::Json system_settings;
  common::json::Json datetime;
  // This is data_row's type and not the AppSettingsRow above: a setting added to one does not
  // appear in the other.
  std::optional<data_row::AppSettingsData> app_settings;
  std::map<std::string, common::json::Json> network_interfaces;
};

struct AgedSystemLogEventResponsePayload {
  // Whoever fills this sets count and ids separately; the type does not tie count to ids.size().
  std::uint64_t count = 0;
  std::uint64_t older_than = 0;
  std::string word;
  std::string download_url;
  std::string delete_url;
  std::vector<std::int32_t> ids;
};

struct GetAvailableWifiNetworksResponsePayload {
  // No value and an empty vector are different states: no list at all, against a list with no
  // networks in it.
  std::optional<std::vector<std::string>> networks;
};

}  // namespace orv_app_lib::web::system

namespace common::json {
namespace sys_ = orv_app_lib::web::system;
// The key strings are what clients see, and they do not depend on the member names: a member may
// be renamed while its string stays, but a changed string breaks clients.
template <>
struct Record<sys_::AppSettingsRow> {
  using P = sys_::AppSettingsRow;
  static constexpr std::string_view name = "AppSettingsRow";
  static constexpr auto fields = std::make_tuple(
      field("registration_code", &P::registration_code), field("cycle_registration_code", &P::cycle_registration_code),
      field("password_expiration_days", &P::password_expiration_days),
      field("allowed_failed_login_attempts", &P::allowed_failed_login_attempts),
      field("failed_login_lockout_min", &P::failed_login_lockout_min),
      field("log_file_purge_days", &P::log_file_purge_days), field("time_sync_address", &P::time_sync_address));
};
template <>
struct Record<sys_::ConnectToWifiNetworkRequestPayload> {
  using P = sys_::ConnectToWifiNetworkRequestPayload;
  static constexpr std::string_view name = "ConnectToWifiNetworkRequestPayload";
  static constexpr auto fields = std::make_tuple(field("essid", &P::essid), field("passkey", &P::passkey));
};
template <>
struct Record<sys_::ChunkUploadResponsePayload> {
  using P = sys_::ChunkUploadResponsePayload;
  static constexpr std::string_view name = "ChunkUploadResponsePayload";
  // pct_done is taken as stored, so changing chunk after make() leaves the old fraction in the
  // reply.
  static constexpr auto fields = std::make_tuple(field("chunk", &P::chunk), field("chunks", &P::chunks),
                                                 field("file_size", &P::file_size), field("pct_done", &P::pct_done));
};
template <>
struct Record<sys_::GetPythonPackagesResponsePayload> {
  static constexpr std::string_view name = "GetPythonPackagesResponsePayload";
  static constexpr auto fields = std::make_tuple(
      field("python_packages", &sys_::GetPythonPackagesResponsePayload::python_packages));
};
template <>
struct Record<sys_::GetSystemSettingsResponsePayload> {
  using P = sys_::GetSystemSettingsResponsePayload;
  static constexpr std::string_view name = "GetSystemSettingsResponsePayload";
  static constexpr auto fields = std::make_tuple(
      field("status", &P::status), field("system_settings", &P::system_settings), field("datetime", &P::datetime),
      field("app_settings", &P::app_settings), field("network_interfaces", &P::network_interfaces));
};
template <>
struct Record<sys_::AgedSystemLogEventResponsePayload> {
  using P = sys_::AgedSystemLogEventResponsePayload;
  static constexpr std::string_view name = "AgedSystemLogEventResponsePayload";
  static constexpr auto fields = std::make_tuple(field("count", &P::count), field("older_than", &P::older_than),
                                                 field("word", &P::word), field("download_url", &P::download_url),
                                                 field("delete_url", &P::delete_url), field("ids", &P::ids));
};
template <>
struct Record<sys_::GetAvailableWifiNetworksResponsePayload> {
  static constexpr std::string_view name = "GetAvailableWifiNetworksResponsePayload";
  static constexpr auto fields = std::make_tuple(
      field("networks", &sys_::GetAvailableWifiNetworksResponsePayload::networks));
};
}  // namespace common::json
