/*
 * Runs the process's servers and device service, each as a blocking function that returns success
 * or one line of error text for the manager. The HTTP and WebSocket servers take the same state
 * and sessions from `Shared`, and put their job queues into its set when they start. The HTTP
 * server first waits for the start hook, which runs inside the device service, so the two must run
 * on different threads. The device service uses the state's audit queue, or makes one and takes it
 * out again at its end.
 */
#include "orv_app/services.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "orv_app/entry.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_bg/lib.hpp"
#include "orv_ws/server.hpp"
#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/cors.hpp"
#include "orv_entity/db.hpp"
#include "orv_util/log.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("app");

namespace orv_app::services {

namespace srv = orv_app_lib::server::server;

// Leaves `sessions` unset; `http_server` fills it in from `Shared`. `ws_server` calls this too,
// for the address and lists its origin check needs.
srv::ServerSettings http_settings(const common::system::SystemSettings& settings) {
  srv::ServerSettings s;
  s.host = settings.servers.http.ip;
  s.port = settings.servers.http.port;
  s.secret_key = settings.secret_key();
  s.database_url = settings.database_url();
  s.static_root = settings.static_root();
  s.temp_dir = settings.temp_path();
  s.cors_origins = orv_app_lib::server::cors::env_origins();
  s.allowed_hosts = orv_app_lib::server::cors::env_hosts();
  return s;
}

std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions(const common::system::SystemSettings& settings) {
  namespace session = orv_app_lib::server::session;
  // An absent key is read as empty text, so it takes the same path as any text that yields no key.
  if (auto k = session::key_from_text(settings.secret_key().value_or("")))
    return std::make_shared<const session::Sessions>(
        *k, std::make_shared<session::Ledger>(settings.local_root() / session::kLedgerFile));
  ORV_LOG->warn("Invalid SECRET_KEY...generating a temporary key.");
  // Both key and ledger last only as long as this process, so a sign-in does not outlive a
  // restart.
  return std::make_shared<const session::Sessions>(session::random_key(), std::make_shared<session::Ledger>());
}

namespace {

// A server's error; one of the operating system (the address not bound)
// names the address.
std::string failure(const std::string& address, const orv_app_lib::error::Error& e) {
  if (e.kind() == orv_app_lib::error::Error::Kind::Io) return address + ": " + e.display();
  return e.display();
}

}  // namespace

std::shared_ptr<orv_app_lib::jobs::Queue> audit_queue(const Shared& shared) {
  const auto settings = shared.state->settings();
  auto db = orv_entity::DatabaseConnection::connect(settings->database_url());
  if (!db) {
    ORV_LOG->error("Unable to connect to database! {}", db.error().debug());
    return nullptr;
  }
  auto queue = std::make_shared<orv_app_lib::jobs::Queue>();
  if (shared.queues) shared.queues->add(queue);
  auto config = orv_app_lib::jobs::configure(orv_app_lib::jobs::WorkerConfig{});
  // Replaces the worker count that `configure` gave the "default" queue with one.
  config.set_workers("default", 1);
  queue->start(std::move(config), orv_app_lib::jobs::JobState::make("JobState", std::move(*db)));
  return queue;
}

manager::ServiceResult http_server(const common::system::SystemSettings& settings, manager::ServerShutdownHandle handle,
                                   api::RouteContext routes, Shared shared) {
  srv::Server server;
  auto server_settings = http_settings(settings);
  server_settings.sessions = shared.sessions;
  server.register_state(shared.state)
      .register_settings(server_settings)
      .register_database([](const std::string& url) -> orv_util::Result<orv_entity::DatabaseConnection, std::string> {
        auto c = orv_entity::DatabaseConnection::connect(url);
        if (!c) return orv_util::err(std::string("connect failed"));
        return std::move(*c);
      })
      .register_service(api::service(std::move(routes)))
      .register_jobs(orv_app_lib::jobs::configure)
      .register_on_start_jobs(orv_app_lib::jobs::on_start)
      .register_on_start_jobs([queues = shared.queues](orv_app_lib::jobs::QueueHandle q) {
        if (queues) queues->add(q);
      });
  // The background service runs the start hook; a login must find the
  // reserved accounts.
  orv_app_lib::db::wait_for_start_hook();
  // Blocks until the server stops. The callback registers the stop handle, through which the
  // manager ends this call from another thread; `h` is captured by copy because the callback's
  // parameter is gone by then.
  auto r = server.run([&](srv::ServerHandle h) {
    ORV_LOG->info("HTTP server listening on {}", settings.http_bind_to());
    // A relaunched process must be able to bind the same address.
    entry::close_descriptors_on_exec();
    handle.register_stop([h] { h.stop(); });
  });
  if (!r) return orv_util::err(failure(settings.http_bind_to(), r.error()));
  return orv_util::Ok{};
}

manager::ServiceResult ws_server(const common::system::SystemSettings& settings, manager::ServerShutdownHandle handle,
                                 Shared shared) {
  auto ws_settings = orv_ws::server::ServerSettings::from(settings);
  ws_settings.sessions = shared.sessions;
  // Pages the HTTP server answers across origins may open the channel too.
  const auto http = http_settings(settings);
  using orv_app_lib::server::cors::AllowList;
  // Built from the HTTP server's host and port, not this server's own: a browser's Origin names
  // the server the page came from.
  ws_settings.allowed_origins = std::make_shared<const AllowList>(http.host, http.port, http.cors_origins,
                                                                  http.allowed_hosts);
  orv_ws::server::Server server;
  server.register_state(*shared.state)
      .register_jobs(orv_app_lib::jobs::configure)
      .register_on_start_jobs([queues = shared.queues](orv_app_lib::jobs::QueueHandle q) {
        if (queues) queues->add(q);
      })
      .register_settings(ws_settings);
  auto r = server.run([&](orv_ws::server::ServerHandle h) {
    ORV_LOG->info("WebSocket server listening on {}", settings.ws_bind_to());
    entry::close_descriptors_on_exec();
    handle.register_stop([h] { h.stop(); });
  });
  if (!r) return orv_util::err(failure(settings.ws_bind_to(), r.error()));
  return orv_util::Ok{};
}

manager::ServiceResult device_service(Shared shared) {
  // The process's, made at the start; else one of the service's own.
  auto queue = shared.state->audit_queue();
  const bool own = !queue;
  if (own) {
    queue = audit_queue(shared);
    // May store null when the database cannot be reached; the service still runs then.
    shared.state->set_audit_queue(queue);
  }
  boost::asio::io_context ioc;
  std::optional<orv_util::Status<orv_bg::Error>> result;
  // Spawned before any thread calls `run`, which would return at once on a context without work.
  // The handler sets `result` before it stops the context, and `result` is read only after the
  // joins, so it needs no lock.
  boost::asio::co_spawn(ioc, orv_bg::run(*shared.state), [&](std::exception_ptr e, orv_util::Status<orv_bg::Error> r) {
    if (e) {
      orv_util::LogEscaped(ORV_LOG, "background service")(e);
      result = orv_util::err(orv_bg::Error::other("background service failed"));
    } else
      result = std::move(r);
    ioc.stop();
  });
  // `hardware_concurrency` may return 0, so at least two threads run. With 8 reported, the loop
  // starts 7 and the calling thread is the eighth.
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  // The threads use the local `ioc`, so they must end before this function returns.
  for (auto& t : threads) t.join();
  if (own) {
    // Taken out of the state before it is stopped, so that nobody fetches a stopped queue from
    // there. A queue that was already in the state is left running for its owner.
    shared.state->set_audit_queue(nullptr);
    if (queue) queue->stop();
  }
  // Ended before or without the start hook: the HTTP server must not wait on it.
  orv_app_lib::db::mark_start_hook_run();
  if (result && !*result) {
    // An error of the operating system or an address that does not
    // resolve is the recipe socket's bind.
    const auto& e = result->error();
    if (e.kind == orv_bg::Error::Kind::Io || e.kind == orv_bg::Error::Kind::NoAddress)
      return orv_util::err(shared.state->settings()->tcp_bind_to() + ": " + e.text());
    return orv_util::err(e.text());
  }
  return orv_util::Ok{};
}

}  // namespace orv_app::services
