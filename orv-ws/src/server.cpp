/*
 * Brings the WebSocket server up and takes it down. `start` checks the state and the database,
 * settles the cookie key, fills the Context that the sessions share, binds the listener and starts
 * the threads last. Two loops run: one thread for the registry, and a pool of workers for the
 * accept loop and the sessions. `halt` goes the other way: acceptor, open sessions, registry loop,
 * workers, job queue. The `register_` calls belong before `start`, which reads what they stored.
 */
#include "orv_ws/server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>

#include "common/system/system_settings.hpp"
#include "listener.hpp"
#include "orv_util/check.hpp"
#include "orv_util/log.hpp"
#include "registry.hpp"
#include "session.hpp"

ORV_LOG_TARGET("orv_ws::server");

namespace orv_ws::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace cookie = orv_app_lib::server::session;

// The fields not set here, such as `sessions`, `allowed_origins` and `client_queue`, keep the
// defaults of ServerSettings.
ServerSettings ServerSettings::from(const common::system::SystemSettings& s) {
  ServerSettings out;
  out.host = s.servers.ws.ip;
  out.port = s.servers.ws.port;
  out.database_url = s.database_url();
  out.secret_key = s.secret_key();
  out.live_interval_ms = s.settings.ws.live_interval_ms;
  out.recordable_interval_ms = s.settings.ws.recordable_interval_ms;
  return out;
}

struct Core : orv_util::service::Core {
  // Destroyed bottom-up: the registry before its loop, both before the workers' loop.
  asio::io_context workers;
  // The accept loop and the listener's close take turns here.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(workers);
  // The registry's own loop and thread; its rooms' timed tasks are coroutines on it.
  asio::io_context reg_ioc;
  std::unique_ptr<WsServer> registry;
  std::shared_ptr<session::Context> ctx;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::thread reg_thread;

  // During this destructor the object is still a Core, so a virtual call from `stop` reaches the
  // `halt` below. The threads hold a bare pointer to the Core and must be joined before its
  // members go.
  ~Core() override { stop(); }

 protected:
  void halt() override {
    if (acceptor)
      asio::post(accept_strand, [a = acceptor.get()] {
        // With an error code `close` reports instead of throwing, so nothing escapes into the
        // worker's `run()`.
        boost::system::error_code ec;
        a->close(ec);
      });
    // Graceful close of the open connections: each goes within the end's
    // deadline, and its session soon after.
    std::vector<std::shared_ptr<session::WsSession>> open;
    // The promise is made under the same lock that ~WsSession takes, so the last session cannot go
    // unnoticed between the test and the wait. With sessions open the wait lasts at most 1 s + 500
    // ms = 1.5 s; with none the future stays invalid and there is no wait.
    std::future<void> all_closed;
    if (ctx) {
      std::lock_guard lock(ctx->mu);
      for (auto& [p, w] : ctx->open)
        if (auto s = w.lock()) open.push_back(std::move(s));
      if (!ctx->open.empty()) all_closed = ctx->all_closed.emplace().get_future();
    }
    for (auto& s : open) s->close();
    // References kept here would hold the sessions alive through the whole wait. They go outside
    // the lock because ~WsSession locks `ctx->mu` itself.
    open.clear();
    // The last session to go keeps the promise.
    if (all_closed.valid()) all_closed.wait_for(session::kEndDeadline + std::chrono::milliseconds(500));
    if (registry) asio::post(reg_ioc, [r = registry.get()] { r->abort_all(); });
    reg_ioc.stop();
    // `join` throws when a thread joins itself, so a stop running on this very thread passes it
    // over; the workers below get the same test.
    if (reg_thread.joinable() && reg_thread.get_id() != std::this_thread::get_id()) reg_thread.join();
    workers.stop();
    for (auto& t : threads)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    // Last, since sessions hand this queue to the state's dispatch as long as the workers run.
    if (ctx && ctx->queue) ctx->queue->stop();
  }
};

Server& Server::register_state(std::shared_ptr<const StateLink> state) {
  state_ = std::move(state);
  return *this;
}
Server& Server::register_jobs(JobsFn f) {
  jobs_.push_back(std::move(f));
  return *this;
}
Server& Server::register_on_start_jobs(OnStartFn f) {
  on_start_jobs_.push_back(std::move(f));
  return *this;
}
Server& Server::register_settings(ServerSettings s) {
  settings_ = std::move(s);
  return *this;
}

// The error returns all lie before the first thread is started.
orv_util::Result<RunningServer, orv_app_lib::error::Error> Server::start() {
  using orv_app_lib::error::Error;
  if (!state_) return orv_util::err(Error::generic("Missing AppState"));
  auto db = orv_entity::DatabaseConnection::connect(settings_.database_url);
  // An empty URL counts as a failure whatever `connect` made of it.
  if (settings_.database_url.empty() || !db) {
    ORV_LOG->error("Unable to connect to database!");
    return orv_util::err(Error::generic("Unable to connect to database!"));
  }
  auto sessions = settings_.sessions;
  if (!sessions) {
    auto key = cookie::key_from_text(settings_.secret_key.value_or(""));
    if (!key) {
      ORV_LOG->warn("Invalid SECRET_KEY...generating a temporary key.");
      key = cookie::random_key();
    }
    // `recheck_account` asks this ledger whether a sign-in is still live; a `sessions` object
    // given in the settings brings its own.
    sessions = std::make_shared<const cookie::Sessions>(*key, std::make_shared<cookie::Ledger>());
  }

  auto core = std::make_shared<Core>();
  core->registry = std::make_unique<WsServer>(core->reg_ioc, settings_.live_interval_ms,
                                              settings_.recordable_interval_ms);
  auto ctx = std::make_shared<session::Context>();
  // A bare pointer: the Core owns the registry, so the Context must not use it once the Core is
  // gone.
  ctx->registry = core->registry.get();
  ctx->sessions = sessions;
  ctx->state = state_;
  ctx->db = *db;
  ctx->queue_limit = settings_.client_queue;
  ctx->pool = core->workers.get_executor();
  // Without the HTTP server's list: the server's own names, and no page.
  ctx->origins = settings_.allowed_origins
                     ? settings_.allowed_origins
                     : std::make_shared<const orv_app_lib::server::cors::AllowList>(settings_.host, 0, std::nullopt);
  ctx->queue = std::make_shared<orv_app_lib::jobs::Queue>();
  orv_app_lib::jobs::WorkerConfig cfg;
  for (const auto& f : jobs_) cfg = f(std::move(cfg));
  // Set after the registered functions have run, so the settings' count is applied last.
  cfg.set_workers("default", settings_.job_workers);
  ctx->queue->start(std::move(cfg), orv_app_lib::jobs::JobState::make("JobState", *db));
  for (const auto& f : on_start_jobs_) f(ctx->queue);
  core->ctx = ctx;

  auto acceptor = std::make_unique<tcp::acceptor>(core->workers);
  const auto ec = listen(*acceptor, settings_);
  if (ec) {
    ORV_LOG->error("Unable to bind the WebSocket server: {}", ec.message());
    ctx->queue->stop();
    return orv_util::err(Error::io(ec));
  }
  // Asked of the socket, not copied from the settings: with port 0 the system picks the number.
  core->port = acceptor->local_endpoint().port();
  core->acceptor = std::move(acceptor);

  asio::co_spawn(core->accept_strand, accept_loop(core->acceptor.get(), core->workers.get_executor(), ctx, sessions),
                 orv_util::LogEscaped(ORV_LOG, "WebSocket accept loop"));

  // The guard lives in the thread's own lambda, so `run()` does not return when the registry is
  // idle; `reg_ioc.stop()` in `halt` ends it. The workers' guard below does the same.
  auto reg_guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      core->reg_ioc.get_executor());
  core->reg_thread = std::thread([c = core.get(), reg_guard] { c->reg_ioc.run(); });
  // Zero workers would leave the loop without a thread: 0 becomes 1, 4 stays 4.
  const unsigned n = settings_.workers == 0 ? 1 : settings_.workers;
  auto work_guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      core->workers.get_executor());
  for (unsigned i = 0; i < n; ++i) core->threads.emplace_back([c = core.get(), work_guard] { c->workers.run(); });
  return RunningServer(ServerHandle(core));
}

// Blocks until the server ends, so the handle is given out before the wait; another thread can
// then use it.
orv_util::Status<orv_app_lib::error::Error> Server::run(const std::function<void(ServerHandle)>& register_handle) {
  auto running = start();
  if (!running) return orv_util::err(std::move(running).error());
  if (register_handle) register_handle(running->handle());
  running->wait();
  return {};
}

}  // namespace orv_ws::server
