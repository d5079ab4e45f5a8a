#include "orv_app/services.hpp"

#include "orv_app/entry.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/cors.hpp"
#include "orv_util/log.hpp"

namespace orv_app::services {

namespace srv = orv_app_lib::server::server;

srv::ServerSettings http_settings(const common::system::SystemSettings& settings) {
  srv::ServerSettings s;
  s.host = settings.servers.http.ip;
  s.port = settings.servers.http.port;
  s.secret_key = settings.secret_key();
  s.database_url = settings.database_url();
  s.static_root = settings.static_root();
  s.cors_origins = orv_app_lib::server::cors::env_origins();
  return s;
}

manager::ServiceResult http_server(const common::system::SystemSettings& settings, manager::ServerShutdownHandle handle,
                                   api::RouteContext routes) {
  srv::Server server;
  server.register_state(nullptr)
      .register_settings(http_settings(settings))
      .register_database([](const std::string& url) -> orv_util::Result<orv_entity::DatabaseConnection, std::string> {
        auto c = orv_entity::DatabaseConnection::connect(url);
        if (!c) return orv_util::err(std::string("connect failed"));
        orv_app_lib::db::on_start(*c);
        return std::move(*c);
      })
      .register_service(api::service(std::move(routes)))
      .register_jobs(orv_app_lib::jobs::configure)
      .register_on_start_jobs(orv_app_lib::jobs::on_start);
  auto r = server.run([&](srv::ServerHandle h) {
    orv_util::log::logger("app")->info("HTTP server listening on {}", settings.http_bind_to());
    // A relaunched process must be able to bind the same address.
    entry::close_descriptors_on_exec();
    handle.register_stop([h] { h.stop(); });
  });
  if (!r) return orv_util::err(r.error().display());
  return orv_util::Ok{};
}

}  // namespace orv_app::services
