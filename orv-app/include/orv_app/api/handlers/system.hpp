#pragma once
// The /api/system routes: overview, clock, networks, local library,
// application update, Python packages, stop and relaunch, application
// settings, machine power. Operating-system programs run through the given
// CommandRunner; they run only on the appliance.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/system/datetime.hpp"
#include "orv_app_lib/web/models.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_app_lib/web/multipart_capped.hpp"
#include "orv_app_lib/web/system.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/network/rpi.hpp"

namespace orv_app::api::handlers::system {

namespace web = orv_app_lib::web;
using Runner = orv_util::command::CommandRunner;

// What the system routes reach outside the process.
struct SystemContext {
  std::shared_ptr<Runner> runner = std::make_shared<orv_util::command::SystemRunner>();
  std::filesystem::path wpa_config{std::string(orv_util::network::rpi::kWpaConfig)};
};

// The multipart form of one uploaded chunk: the "file" parts in order and the numbers of the
// chunk. A missing field or a number that is no signed 64-bit integer is
// refused before the handler runs, as is a "file" part over 8 MiB.
struct ApplicationUpdateUpload {
  static constexpr std::uint64_t kMaxFilePart = 8'388'608;
  std::vector<std::size_t> files;  // indices into form.fields
  std::string file_name;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t size = 0;
  std::int64_t chunk = 0;
  std::int64_t chunks = 0;
  std::int64_t chunk_size = 0;
  web::multipart::Form form;  // owns the parts

  static orv_util::Result<ApplicationUpdateUpload, web::Rejection> from(web::multipart::Form form);
};

// GET /api/system
web::HandlerResult get_system(web::Request& req, const SystemContext& ctx);
// POST /api/system/datetime/update
web::HandlerResult update_datetime(web::Request& req, web::Json<orv_app_lib::system::datetime::Datetime> body,
                                   const SystemContext& ctx);

// GET /api/system/networks/available, POST /api/system/networks/connect
web::HandlerResult get_available_networks(web::Request& req, const SystemContext& ctx);
web::HandlerResult connect_to_wifi_network(web::Request& req,
                                           web::Json<web::system::ConnectToWifiNetworkRequestPayload> body,
                                           const SystemContext& ctx);

// /api/system/libraries...
web::HandlerResult get_local_libraries(web::Request& req);
web::HandlerResult get_local_lib_file(web::Request& req, web::Query<web::system::GetLibraryPathQuery> q);
web::HandlerResult update_local_lib(web::Request& req, web::Multipart body);
web::HandlerResult delete_from_local_lib(web::Request& req,
                                         web::Json<web::users::models::BatchModifyUsersModelsRequestPayload> body);

// POST /api/system/application/update/source
web::HandlerResult update_application_from_source(web::Request& req, ApplicationUpdateUpload form);

// GET /api/system/python/packages, POST /api/system/python/package/upload
web::HandlerResult get_installed_python_packages(web::Request& req, const SystemContext& ctx);
web::HandlerResult upload_python_package(web::Request& req, ApplicationUpdateUpload form, const SystemContext& ctx);

// POST /api/system/application/quit, .../restart, .../settings
web::HandlerResult quit_application(web::Request& req);
web::HandlerResult restart_application(web::Request& req);
web::HandlerResult update_application_settings(web::Request& req,
                                               web::Json<web::system::SetAppSettingsRequestPayload> body);

// POST /api/system/shutdown, POST /api/system/restart
web::HandlerResult shutdown_system(web::Request& req, const SystemContext& ctx);
web::HandlerResult restart_system(web::Request& req, const SystemContext& ctx);

}  // namespace orv_app::api::handlers::system

template <>
struct orv_app_lib::web::Extract<orv_app::api::handlers::system::ApplicationUpdateUpload> {
  static orv_util::Result<orv_app::api::handlers::system::ApplicationUpdateUpload, Rejection> from(Request& req) {
    auto f = multipart_body(req);
    if (!f) return orv_util::err(f.error());
    return orv_app::api::handlers::system::ApplicationUpdateUpload::from(std::move(*f));
  }
};
