#include "orv_ws/server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <thread>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/server/accept.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_util/log.hpp"
#include "orv_util/unescape.hpp"
#include "registry.hpp"
#include "session.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_ws::server");

namespace orv_ws::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace cookie = orv_app_lib::server::session;

namespace {
// The live sign-in of the request's session cookie.
std::optional<cookie::SignIn> sign_in_of(const http::request<http::string_body>& req,
                                         const cookie::Sessions& sessions) {
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    auto v = cookie::cookie_value(std::string_view(it->value().data(), it->value().size()), cookie::kCookieName);
    if (!v) continue;
    auto entries = sessions.open(*v);
    if (!entries) continue;
    auto s = cookie::SignIn::of(*entries);
    if (s && s->account > 0) return s;
  }
  return std::nullopt;
}

// The first Origin header of the request whose page may not open a session:
// one on the allow list, or a page of the upgrade's own host on the HTTP port.
std::optional<std::string> foreign_origin(const http::request<http::string_body>& req,
                                          const orv_app_lib::server::cors::AllowList* allowed) {
  std::optional<std::string_view> host;
  if (auto h = req.find(http::field::host); h != req.end())
    host = std::string_view(h->value().data(), h->value().size());
  const auto [first, last] = req.equal_range(http::field::origin);
  for (auto it = first; it != last; ++it) {
    const std::string_view origin(it->value().data(), it->value().size());
    if (!allowed || !allowed->page(origin, host)) return std::string(origin);
  }
  return std::nullopt;
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, http::status status, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> upgrade(tcp::socket socket, orv_app_lib::server::accept::ConnectionCap::Slot slot,
                              std::shared_ptr<session::Context> ctx, std::shared_ptr<const cookie::Sessions> sessions) {
  beast::tcp_stream stream(std::move(socket));
  // While its upgrade request is read, a newer connection may close it at the cap.
  slot.closable(stream.get_executor(), [&stream] {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().cancel(ec);
  });
  stream.expires_after(std::chrono::seconds(10));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  if (!slot.waiting()) co_return;
  auto read = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
  const bool picked = !slot.busy();
  slot.closable({}, nullptr);
  if (std::get<0>(read) || picked) co_return;
  std::string_view target(req.target().data(), req.target().size());
  if (target.substr(0, target.find('?')) != "/ws/") {
    co_await refuse(stream, req.version(), http::status::not_found, "");
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await refuse(stream, req.version(), http::status::bad_request, "No WebSocket upgrade");
    co_return;
  }
  if (auto origin = foreign_origin(req, ctx->origins.get())) {
    if (ctx->refused_origins.admit(*origin).pass)
      ORV_LOG->warn("Refused WebSocket upgrade from origin {}", orv_util::unescape::quoted(*origin));
    co_await refuse(stream, req.version(), http::status::forbidden, "");
    co_return;
  }
  auto sign_in = sign_in_of(req, *sessions);
  if (!sign_in || session::account_refusal(*ctx, sign_in->account)) {
    co_await refuse(stream, req.version(), http::status::unauthorized, "");
    co_return;
  }
  auto account_slot = session::AccountSlot::take(ctx, *sign_in);
  if (!account_slot) {
    if (ctx->full_accounts.admit(std::to_string(sign_in->account)).pass)
      ORV_LOG->warn("WebSocket session limit reached for account {}", sign_in->account);
    co_await refuse(stream, req.version(), http::status::too_many_requests, "");
    co_return;
  }
  stream.expires_never();
  session::Stream ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto accepted = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(accepted)) co_return;
  std::make_shared<session::WsSession>(std::move(ws), std::move(ctx), std::move(*sign_in), std::move(slot),
                                       std::move(account_slot))
      ->start();
}
// Parameters by value: the coroutine frame owns them.
asio::awaitable<void> accept_loop(tcp::acceptor* acceptor, asio::io_context::executor_type workers,
                                  std::shared_ptr<session::Context> ctx,
                                  std::shared_ptr<const cookie::Sessions> sessions) {
  namespace accept = orv_app_lib::server::accept;
  auto cap = accept::ConnectionCap::make();
  accept::Backoff backoff("WebSocket server", ORV_LOG);
  for (;;) {
    auto accepted = co_await acceptor->async_accept(asio::make_strand(workers), asio::as_tuple(asio::use_awaitable));
    if (const auto ec = std::get<0>(accepted)) {
      if (!acceptor->is_open()) co_return;
      co_await backoff.pause(ec);
      continue;
    }
    backoff.succeeded();
    // At the cap: the connection longest in its upgrade request is closed for this one.
    auto slot = co_await cap->reserve();
    auto socket = std::move(std::get<1>(accepted));
    auto ex = socket.get_executor();
    asio::co_spawn(ex, upgrade(std::move(socket), std::move(slot), ctx, sessions),
                   orv_util::LogEscaped(ORV_LOG, "WebSocket upgrade"));
  }
}
}  // namespace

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
  asio::io_context reg_ioc;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<WsServer> registry;
  std::shared_ptr<session::Context> ctx;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::thread reg_thread;

  ~Core() override {
    stop();
    gate->close();
  }

 protected:
  void halt() override {
    if (acceptor)
      asio::post(accept_strand, [a = acceptor.get()] {
        boost::system::error_code ec;
        a->close(ec);
      });
    // Graceful close of the open connections: each goes within the end's
    // deadline, and its session soon after.
    std::vector<std::shared_ptr<session::WsSession>> open;
    if (ctx) {
      std::lock_guard lock(ctx->mu);
      for (auto& [p, w] : ctx->open)
        if (auto s = w.lock()) open.push_back(std::move(s));
    }
    for (auto& s : open) s->close();
    open.clear();
    const auto deadline = std::chrono::steady_clock::now() + session::kEndDeadline + std::chrono::milliseconds(500);
    while (ctx && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(ctx->mu);
        if (ctx->open.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gate->close();
    if (registry) asio::post(reg_ioc, [r = registry.get()] { r->abort_all(); });
    reg_ioc.stop();
    if (reg_thread.joinable() && reg_thread.get_id() != std::this_thread::get_id()) reg_thread.join();
    workers.stop();
    for (auto& t : threads)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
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

orv_util::Result<RunningServer, orv_app_lib::error::Error> Server::start() {
  using orv_app_lib::error::Error;
  if (!state_) return orv_util::err(Error::generic("Missing AppState"));
  auto db = orv_entity::DatabaseConnection::connect(settings_.database_url);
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
    sessions = std::make_shared<const cookie::Sessions>(*key, std::make_shared<cookie::Ledger>());
  }

  auto core = std::make_shared<Core>();
  core->gate->ioc = &core->reg_ioc;
  core->registry = std::make_unique<WsServer>(core->reg_ioc, core->gate, settings_.live_interval_ms,
                                              settings_.recordable_interval_ms);
  auto ctx = std::make_shared<session::Context>();
  ctx->registry = core->registry.get();
  ctx->sessions = sessions;
  ctx->state = state_;
  ctx->db = *db;
  ctx->queue_limit = settings_.client_queue;
  ctx->pool = core->workers.get_executor();
  ctx->origins = settings_.allowed_origins;
  ctx->queue = std::make_shared<orv_app_lib::jobs::Queue>();
  orv_app_lib::jobs::WorkerConfig cfg;
  for (const auto& f : jobs_) cfg = f(std::move(cfg));
  cfg.set_workers("default", settings_.job_workers);
  ctx->queue->start(std::move(cfg), orv_app_lib::jobs::JobState::make("JobState", *db));
  for (const auto& f : on_start_jobs_) f(ctx->queue);
  core->ctx = ctx;

  auto acceptor = std::make_unique<tcp::acceptor>(core->workers);
  const auto ec = orv_app_lib::server::accept::listen(*acceptor, settings_.host, std::to_string(settings_.port));
  if (ec) {
    ORV_LOG->error("Unable to bind the WebSocket server: {}", ec.message());
    ctx->queue->stop();
    return orv_util::err(Error::io(ec));
  }
  core->port = acceptor->local_endpoint().port();
  core->acceptor = std::move(acceptor);

  asio::co_spawn(core->accept_strand, accept_loop(core->acceptor.get(), core->workers.get_executor(), ctx, sessions),
                 orv_util::LogEscaped(ORV_LOG, "WebSocket accept loop"));

  auto reg_guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      core->reg_ioc.get_executor());
  core->reg_thread = std::thread([c = core.get(), reg_guard] { c->reg_ioc.run(); });
  const unsigned n = settings_.workers == 0 ? 1 : settings_.workers;
  auto work_guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      core->workers.get_executor());
  for (unsigned i = 0; i < n; ++i) core->threads.emplace_back([c = core.get(), work_guard] { c->workers.run(); });
  return RunningServer(ServerHandle(core));
}

orv_util::Status<orv_app_lib::error::Error> Server::run(const std::function<void(ServerHandle)>& register_handle) {
  auto running = start();
  if (!running) return orv_util::err(std::move(running).error());
  if (register_handle) register_handle(running->handle());
  running->wait();
  return {};
}

}  // namespace orv_ws::server
