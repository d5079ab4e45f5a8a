/*
 * Collects the application's registrations and turns them into a running HTTP server with one
 * thread and one io_context per worker. start() fills the Shared state that the workers read,
 * binds the socket once and gives each worker a duplicate of it. Each thread then builds its own
 * application, spawns its accept loop and counts itself ready in Core, and start() returns once
 * the count reaches the number of workers. Stopping goes through Core::halt, which closes the
 * sockets on each worker's own loop, joins the threads and only then stops the shared hashes.
 */
#include "orv_util/log.hpp"
#include "orv_app_lib/server/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "listener.hpp"
#include "orv_app_lib/server/accept.hpp"
#include "orv_app_lib/server/utils.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server::server {

struct Core : orv_util::service::Core {
  std::shared_ptr<Shared> shared;
  std::vector<std::unique_ptr<Worker>> workers;
  // Workers count themselves ready under the lock the start waits on.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and compared with workers.size(). A worker whose application failed to build
  // counts too, so this says how many threads got through their setup, not how many serve
  // requests.
  unsigned ready = 0;

 protected:
  void halt() override {
    for (auto& w : workers) {
      // Acceptors and streams are not meant for use from several threads at once, so the closing
      // is posted to the loop that owns them. ioc.stop() comes last in the handler and makes run()
      // return without waiting for what is still pending.
      asio::post(w->ioc, [wp = w.get()] {
        beast::error_code ec;
        if (wp->acceptor) wp->acceptor->close(ec);
        for (auto* s : wp->streams) s->socket().close(ec);
        wp->ioc.stop();
      });
    }
    // A stop can be asked for from a worker's own thread. That thread is skipped here, because a
    // thread that joins itself fails or deadlocks.
    for (auto& w : workers)
      if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
    // Nothing is left to resume: work still waiting is dropped.
    if (shared) shared->hashes->stop();
  }
};

Server& Server::register_state(std::shared_ptr<state::AppState> state) {
  state_ = std::move(state);
  return *this;
}
Server& Server::register_service(ServiceFn f) {
  services_.push_back(std::move(f));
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
Server& Server::register_database(DbOpener opener) {
  db_opener_ = std::move(opener);
  return *this;
}

namespace {

// The process's cookie key and ledger, or a key of the settings' own.
void open_sessions(Shared& sh) {
  const auto& settings = sh.settings;
  // Sessions handed in with the settings win, and secret_key is then not looked at.
  sh.sessions = settings.sessions;
  if (sh.sessions) return;
  // A text shorter than 64 bytes gives no key. The random replacement lives only as long as this
  // server's sessions, so cookies sealed with it cannot be opened after a restart.
  auto key = session::key_from_text(settings.secret_key.value_or(""));
  if (!key) {
    ORV_LOG->warn("Invalid SECRET_KEY...generating a temporary key.");
    key = session::random_key();
  }
  sh.sessions = std::make_shared<const session::Sessions>(*key, std::make_shared<session::Ledger>());
}

// The pool every worker shares; none without an opener or an address.
orv_util::Status<error::Error> open_database(Shared& sh, DbOpener opener) {
  const auto& url = sh.settings.database_url;
  // A registered opener takes precedence and is called even when the address is empty. The
  // built-in one is used only for a non-empty address.
  if (!opener && !url.empty())
    opener = [](const std::string& u) -> orv_util::Result<orv_entity::DatabaseConnection, std::string> {
      auto c = orv_entity::DatabaseConnection::connect(u);
      if (!c) return orv_util::err(std::string("connect failed"));
      return std::move(*c);
    };
  if (!opener) return orv_util::Ok{};
  auto pool = opener(url);
  // The opener's own error goes no further than this: the log and the caller get the same fixed
  // text.
  if (!pool) {
    ORV_LOG->error("Unable to connect to database!");
    return orv_util::err(error::Error::generic("Unable to connect to database!"));
  }
  sh.db = std::make_shared<orv_entity::DatabaseConnection>(std::move(*pool));
  return orv_util::Ok{};
}

// Where bodies spill, cleared of an earlier process's spills, and the totals.
void prepare_bodies(Shared& sh) {
  const auto& settings = sh.settings;
  std::error_code tec;
  // Only a configured directory is created and cleared of old spills; the system's temporary
  // directory is used as it is.
  if (settings.temp_dir.empty()) {
    sh.temp_dir = std::filesystem::temp_directory_path(tec);
  } else {
    sh.temp_dir = settings.temp_dir;
    std::filesystem::create_directories(sh.temp_dir, tec);
    remove_stale_spills(sh.temp_dir);
  }
  sh.body_memory = std::make_shared<web::Budget>(settings.body_memory);
  sh.spill = std::make_shared<web::Budget>(settings.spill_disk);
}

// Binds once, for every worker to accept on its own copy of the socket.
orv_util::Result<tcp::endpoint, error::Error> bind_listener(tcp::acceptor& listener, const ServerSettings& settings) {
  auto ec = accept::listen(listener, settings.host, std::to_string(settings.port), settings.backlog);
  tcp::endpoint ep;
  // Asked only after a successful listen and reporting into the same ec, so the one check below
  // covers both calls.
  if (!ec) ep = listener.local_endpoint(ec);
  if (ec) return orv_util::err(error::Error::io(std::error_code(ec)));
  return ep;
}

// A worker accepting on its own copy of the listening socket.
orv_util::Result<std::unique_ptr<Worker>, error::Error> new_worker(tcp::acceptor& listener, const tcp::endpoint& ep) {
  auto w = std::make_unique<Worker>();
  // The duplicate refers to the same listening socket, so the workers share one queue of incoming
  // connections, yet each can close its own descriptor without ending the others. CLOEXEC keeps it
  // out of programs the process may execute.
  int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return orv_util::err(error::Error::io(std::error_code(errno, std::system_category())));
  beast::error_code ec;
  w->acceptor.emplace(w->ioc);
  w->acceptor->assign(ep.protocol(), fd, ec);
  if (ec) return orv_util::err(error::Error::io(std::error_code(ec)));
  return w;
}

// The worker's application instance: middleware, application data, routes,
// static files and its job queue.
void build_app(Worker& w, const Shared& sh) {
  // An exception that left the thread's function would terminate the process, so a failed build
  // ends here as a log entry.
  try {
    w.app = std::make_unique<App>(sh.sessions, sh.cors, sh.refused_origins, sh.hashes);
    auto& root = w.app->router();
    auto& data = root.data();
    if (sh.db) data.insert(sh.db);
    // The handlers' way to the sign-in ledger (logout, new passwords).
    data.insert(std::shared_ptr<session::Ledger>(sh.sessions, &sh.sessions->ledger()));
    data.insert(std::make_shared<web::PayloadConfig>());
    data.insert(std::make_shared<web::JsonConfig>());
    data.insert(std::make_shared<web::FormConfig>());
    auto parts = std::make_shared<web::MultipartConfig>();
    parts->temp_dir = sh.temp_dir;
    // The disk budget is the shared object, so uploads on different workers draw on one total.
    parts->limits.disk = sh.spill;
    data.insert(std::move(parts));
    for (const auto& f : sh.services) f(root);
    if (!sh.settings.static_root.empty()) utils::static_handler(root, sh.settings.static_root);
    w.queue = std::make_shared<jobs::Queue>();
    // Each jobs hook gets the configuration the previous one returned, so they build on each other
    // in registration order. The start hooks see the queue before start() is called on it.
    jobs::WorkerConfig cfg;
    for (const auto& f : sh.jobs) cfg = f(std::move(cfg));
    for (const auto& f : sh.on_start) f(w.queue);
    cfg.set_workers("default", sh.settings.job_workers);
    w.queue->start(std::move(cfg), jobs::JobState::make("JobState", sh.db ? std::optional(*sh.db) : std::nullopt));
    data.insert(w.queue);
    if (sh.state) data.insert(sh.state);
  } catch (const std::exception& e) {
    ORV_LOG->error("HTTP worker failed to start: {}", e.what());
  }
}

// A worker thread: its application, then its loop until the server stops,
// then its queued jobs (audit events), within a bound. `ready` is called once
// it accepts.
void run_worker(Worker& w, const Shared& sh, const std::function<void()>& ready) {
  // Built on the worker's own thread. co_spawn only schedules the accept loop, which begins inside
  // run(); connections arriving before that wait in the socket's backlog. Without an application
  // the loop has no work and run() returns, but ready() has been called by then, so start() is not
  // left waiting.
  build_app(w, sh);
  if (w.app) asio::co_spawn(w.ioc, accept_loop(w, sh), orv_util::LogEscaped(ORV_LOG, "HTTP accept loop"));
  ready();
  w.ioc.run();
  if (w.queue) w.queue->stop(std::chrono::milliseconds(3000));
}

}  // namespace

orv_util::Result<RunningServer, error::Error> Server::start() {
  if (!state_) return orv_util::err(error::Error::generic("Missing AppState"));
  auto sh = std::make_shared<Shared>();
  sh->backoff = std::make_shared<accept::Backoff>("HTTP server", ORV_LOG);
  sh->settings = settings_;
  open_sessions(*sh);
  ORV_TRY(open_database(*sh, db_opener_));
  sh->services = services_;
  sh->jobs = jobs_;
  sh->on_start = on_start_jobs_;
  sh->state = *state_;
  prepare_bodies(*sh);

  // Both live only as long as start(). When the listener closes on return, the workers' duplicates
  // keep the socket listening. The context is declared first because the acceptor must be
  // destroyed before it.
  asio::io_context bind_ctx;
  tcp::acceptor listener(bind_ctx);
  const auto ep = ORV_TRY(bind_listener(listener, settings_));
  beast::error_code ec;
  // The port actually bound. With a configured port of 0 the system picks one, say 40123, and the
  // allow list below is built with 40123 instead of 0. That is why the list has to wait for the
  // bind.
  uint16_t port = listener.local_endpoint(ec).port();
  sh->cors = std::make_shared<cors::AllowList>(settings_.host, settings_.port ? settings_.port : port,
                                               settings_.cors_origins, settings_.allowed_hosts);

  auto core = std::make_shared<Core>();
  core->shared = sh;
  core->port = port;
  // At least one worker, even if the settings say 0. They are all created before the first thread
  // starts, so a failure here returns with no thread running.
  for (unsigned i = 0, n = std::max(1u, settings_.workers); i < n; ++i)
    core->workers.push_back(ORV_TRY(new_worker(listener, ep)));
  // A raw pointer, so that the threads do not keep alive the Core that owns and joins them.
  auto* c = core.get();
  auto ready = [c] {
    {
      // Under the lock: the start may be between its check and its wait.
      std::lock_guard lk(c->mu);
      ++c->ready;
    }
    c->cv.notify_all();
  };
  for (auto& wp : core->workers) wp->thread = std::thread([w = wp.get(), sh, ready] { run_worker(*w, *sh, ready); });
  {
    std::unique_lock lk(core->mu);
    // The predicate also covers workers that counted themselves before this wait began, whose
    // notification would otherwise be missed.
    core->cv.wait(lk, [&] { return core->ready == core->workers.size(); });
  }
  return RunningServer(ServerHandle(core));
}

// Blocks until the server has stopped. The handle is given out before the wait, since the caller
// gets no other chance to obtain one for stopping it.
orv_util::Status<error::Error> Server::run(const std::function<void(ServerHandle)>& register_handle) {
  auto running = start();
  if (!running) return orv_util::err(std::move(running).error());
  if (register_handle) register_handle(running->handle());
  running->wait();
  return orv_util::Ok{};
}

}  // namespace orv_app_lib::server::server
