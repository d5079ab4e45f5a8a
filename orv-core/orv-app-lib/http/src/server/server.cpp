#include "orv_util/log.hpp"
#include "orv_app_lib/server/server.hpp"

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
#include "orv_app_lib/web/multipart_capped.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server::server {

namespace {
// What a lengthy handler's reply takes of the reply budget until it is built:
// as much as a file read whole for a reply.
constexpr std::uint64_t kReplyRoom = 8ull << 20;
}  // namespace

struct Core : orv_util::service::Core {
  std::shared_ptr<Shared> shared;
  std::unique_ptr<Loop> loop;
  // Threads count themselves ready under the lock the start waits on.
  std::mutex mu;
  std::condition_variable cv;
  unsigned ready = 0;

  ~Core() override {
    // The handlers still running use their requests, which the loop's
    // coroutines own.
    if (shared && shared->handlers) shared->handlers->stop();
  }

 protected:
  void halt() override {
    if (!loop) return;
    loop->ioc.stop();
    for (auto& t : loop->threads)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    {
      // No I/O thread runs any more: the sockets are closed here.
      beast::error_code ec;
      if (loop->acceptor) loop->acceptor->close(ec);
      std::lock_guard lk(loop->mu);
      for (auto& [id, s] : loop->streams) s->socket().close(ec);
    }
    // Nothing is left to resume: work still waiting is dropped.
    if (shared) {
      shared->handlers->stop();
      shared->hashes->stop();
    }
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
  sh.sessions = settings.sessions;
  if (sh.sessions) return;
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
  if (!opener && !url.empty())
    opener = [](const std::string& u) -> orv_util::Result<orv_entity::DatabaseConnection, std::string> {
      auto c = orv_entity::DatabaseConnection::connect(u);
      if (!c) return orv_util::err(std::string("connect failed"));
      return std::move(*c);
    };
  if (!opener) return orv_util::Ok{};
  auto pool = opener(url);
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

// Binds the one listening socket the I/O threads share.
orv_util::Status<error::Error> bind_listener(Loop& l, const ServerSettings& settings) {
  l.acceptor.emplace(asio::make_strand(l.ioc));
  auto ec = accept::listen(*l.acceptor, settings.host, std::to_string(settings.port), settings.backlog);
  if (ec) return orv_util::err(error::Error::io(std::error_code(ec)));
  return orv_util::Ok{};
}

// The worker's application instance: middleware, application data, routes,
// static files and its job queue.
void build_app(Worker& w, const Shared& sh) {
  try {
    w.app = std::make_unique<App>(sh.sessions, sh.cors, sh.refused_origins, sh.hashes, sh.handlers);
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
    parts->limits.disk = sh.spill;
    data.insert(std::move(parts));
    data.insert(sh.handlers);
    for (const auto& f : sh.services) f(root);
    if (!sh.settings.static_root.empty()) utils::static_handler(root, sh.settings.static_root);
    w.queue = std::make_shared<jobs::Queue>();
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

// An I/O thread: the application of its worker, then the shared loop until
// the server stops, then the worker's queued jobs (audit events), within a
// bound. `ready` is called once the application is built.
void run_worker(Worker& w, Loop& l, const Shared& sh, const std::function<void()>& ready) {
  build_app(w, sh);
  ready();
  l.ioc.run();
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
  sh->handlers = std::make_shared<HandlerPool>(HandlerPool::Limits{
      .threads = settings_.handler_threads, .reply_budget = settings_.reply_memory, .reply_room = kReplyRoom});
  sh->replies = sh->handlers->replies();

  const unsigned threads = std::max(1u, settings_.workers);
  auto loop = std::make_unique<Loop>(threads);
  ORV_TRY(bind_listener(*loop, settings_));
  beast::error_code ec;
  uint16_t port = loop->acceptor->local_endpoint(ec).port();
  sh->cors = std::make_shared<cors::AllowList>(settings_.host, settings_.port ? settings_.port : port,
                                               settings_.cors_origins, settings_.allowed_hosts);

  auto core = std::make_shared<Core>();
  core->shared = sh;
  core->port = port;
  for (unsigned i = 0; i < threads; ++i) loop->workers.push_back(std::make_unique<Worker>());
  core->loop = std::move(loop);
  auto* c = core.get();
  auto ready = [c] {
    {
      // Under the lock: the start may be between its check and its wait.
      std::lock_guard lk(c->mu);
      ++c->ready;
    }
    c->cv.notify_all();
  };
  auto& l = *core->loop;
  for (auto& wp : l.workers) l.threads.emplace_back([w = wp.get(), &l, sh, ready] { run_worker(*w, l, *sh, ready); });
  {
    std::unique_lock lk(core->mu);
    core->cv.wait(lk, [&] { return core->ready == l.workers.size(); });
  }
  // Every application is built: connections may come.
  for (const auto& w : l.workers)
    if (w->app) l.serving.push_back(w.get());
  if (!l.serving.empty())
    asio::co_spawn(l.acceptor->get_executor(), accept_loop(l, *sh), orv_util::LogEscaped(ORV_LOG, "HTTP accept loop"));
  return RunningServer(ServerHandle(core));
}

orv_util::Status<error::Error> Server::run(const std::function<void(ServerHandle)>& register_handle) {
  auto running = start();
  if (!running) return orv_util::err(std::move(running).error());
  if (register_handle) register_handle(running->handle());
  running->wait();
  return orv_util::Ok{};
}

}  // namespace orv_app_lib::server::server
