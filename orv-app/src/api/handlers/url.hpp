#pragma once
// Absolute URLs of the server's own resources, from the request's checked host.

#include <string>
#include <string_view>

#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/http.hpp"
#include "orv_util/result.hpp"

namespace orv_app::api::handlers {

// "http://<host><path>", the query appended after "?" when given.
orv_util::Result<std::string, orv_app_lib::error::Error> absolute_url(const orv_app_lib::web::Request& req,
                                                                      std::string_view path,
                                                                      const std::string* query = nullptr);

// The resources the links point at.
std::string download_users_models_path(std::string_view user, std::string_view models);
std::string batch_modify_users_models_path(std::string_view user, std::string_view models);
inline constexpr std::string_view kDownloadSystemLogsPath = "/api/system/logs/download";

}  // namespace orv_app::api::handlers
