#include "orv_app_lib/server/server.hpp"

#include <spdlog/spdlog.h>
#include <strings.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

#include "app.hpp"
#include "orv_app_lib/server/accept.hpp"
#include "orv_app_lib/server/utils.hpp"
#include "orv_app_lib/web/codec.hpp"
#include "orv_util/check.hpp"
#include "orv_util/log.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace orv_app_lib::server::server {
namespace {

// The default logger: its lines carry no target.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = orv_util::log::logger("");
  return l;
}

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct FileClose {
  void operator()(FILE* f) const { if (f) std::fclose(f); }
};

// A request body held in memory, spilling to a temporary file beyond a size.
struct SpillBody {
  struct value_type {
    std::string mem;
    std::shared_ptr<web::BodyFile> file;
    std::unique_ptr<FILE, FileClose> fp;
    uint64_t size = 0;
    uint64_t spill_at = UINT64_MAX;
    std::filesystem::path dir;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}

    void init(const boost::optional<std::uint64_t>& len, beast::error_code& ec) {
      ec = {};
      if (len && *len <= v_.spill_at) v_.mem.reserve(static_cast<size_t>(*len));
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const char* p = static_cast<const char*>(b.data());
        if (!append(p, b.size())) {
          ec = make_error_code(beast::errc::io_error);
          return n;
        }
        n += b.size();
      }
      return n;
    }

    void finish(beast::error_code& ec) {
      ec = {};
      if (v_.fp) {
        if (std::fflush(v_.fp.get()) != 0) ec = make_error_code(beast::errc::io_error);
        v_.fp.reset();
      }
    }

   private:
    bool append(const char* p, size_t n) {
      v_.size += n;
      if (!v_.fp && v_.size > v_.spill_at) {
        auto tmpl = (v_.dir / "orv-body-XXXXXX").string();
        int fd = mkstemp(tmpl.data());
        if (fd < 0) return false;
        v_.fp.reset(fdopen(fd, "wb"));
        if (!v_.fp) { ::close(fd); return false; }
        v_.file = std::make_shared<web::BodyFile>();
        v_.file->path = tmpl;
        if (std::fwrite(v_.mem.data(), 1, v_.mem.size(), v_.fp.get()) != v_.mem.size()) return false;
        std::string().swap(v_.mem);
      }
      if (v_.fp) {
        v_.file->size = v_.size;
        return std::fwrite(p, 1, n, v_.fp.get()) == n;
      }
      v_.mem.append(p, n);
      return true;
    }
    value_type& v_;
  };
};

struct Shared {
  std::vector<ServiceFn> services;
  std::vector<JobsFn> jobs;
  std::vector<OnStartFn> on_start;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<orv_entity::DatabaseConnection> db;
  std::shared_ptr<const session::Sessions> sessions;
  std::shared_ptr<const cors::AllowList> cors;
  ServerSettings settings;
  std::filesystem::path temp_dir;
  std::shared_ptr<accept::ConnectionCap> connections = accept::ConnectionCap::make();
  std::shared_ptr<accept::Backoff> backoff = std::make_shared<accept::Backoff>("HTTP server", nullptr);
};

// Members are destroyed bottom-up: the event loop (and the connection
// coroutines it owns) goes before the application and the connection list.
struct Worker {
  std::list<beast::tcp_stream*> streams;  // open connections, owned by their coroutines
  std::unique_ptr<App> app;
  jobs::QueueHandle queue;
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

web::Request to_request(http::request<SpillBody>&& m, const std::string& peer) {
  web::Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  std::string_view t = m.target();
  auto q = t.find('?');
  r.path = web::percent_decode(t.substr(0, q), false);
  if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  for (const auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  auto& body = m.body();
  if (body.file) r.body_file = std::move(body.file);
  else r.body = std::move(body.mem);
  r.peer = peer;
  return r;
}

asio::awaitable<void> write_response(beast::tcp_stream& stream, web::Response& resp, unsigned version,
                                     bool keep_alive, bool head) {
  if (resp.file) {
    http::response<http::file_body> res;
    beast::error_code ec;
    res.body().open(resp.file->c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      res.result(resp.status);
      res.version(version);
      for (const auto& [n, v] : resp.headers.items()) res.insert(n, v);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      if (head) {
        http::response<http::empty_body> h{res.result(), version};
        for (const auto& f : res) h.insert(f.name_string(), f.value());
        h.keep_alive(keep_alive);
        auto [e, n] = co_await http::async_write(stream, h, kTuple);
        (void)e;
        (void)n;
      } else {
        auto [e, n] = co_await http::async_write(stream, res, kTuple);
        (void)e;
        (void)n;
      }
      co_return;
    }
    resp = web::Response::empty(404);
  }
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  for (const auto& [n, v] : resp.headers.items()) res.insert(n, v);
  res.body() = std::move(resp.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [e, n] = co_await http::async_write(stream, res, kTuple);
  (void)e;
  (void)n;
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, unsigned version,
                             uint16_t status, std::string text) {
  auto resp = web::Response::with_body(status, "text/plain; charset=utf-8", std::move(text));
  co_await write_response(stream, resp, version, false, false);
  // Read and drop what the client still sends, briefly, so it sees the reply.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  uint64_t dropped = 0;
  while (dropped < (64u << 20)) {
    buffer.clear();
    auto [e, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
    if (e) break;
    dropped += n;
  }
}

// The request as far as its headers, for the step before the body.
web::Request head_of(const http::request_parser<SpillBody>& parser, const std::string& peer) {
  const auto& m = parser.get();
  web::Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  std::string_view t = m.target();
  r.path = web::percent_decode(t.substr(0, t.find('?')), false);
  for (const auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.peer = peer;
  return r;
}

std::string too_large(boost::optional<uint64_t> len, uint64_t limit) {
  std::string size = len ? " (" + std::to_string(*len) + " bytes)" : "";
  return "Payload" + size + " is larger than allowed (limit: " + std::to_string(limit) + " bytes).";
}

asio::awaitable<void> serve(tcp::socket sock, accept::ConnectionCap::Slot slot, Worker& w, const Shared& sh) {
  (void)slot;  // held while the connection is open
  beast::tcp_stream stream(std::move(sock));
  auto it = w.streams.insert(w.streams.end(), &stream);
  struct Untrack {
    Worker& w;
    std::list<beast::tcp_stream*>::iterator it;
    ~Untrack() { w.streams.erase(it); }
  } untrack{w, it};
  std::string peer;
  {
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string();
  }
  beast::flat_buffer buffer;
  const uint64_t max_body = 8'000'000;
  const uint64_t max_multipart = 52'428'800;
  const uint64_t memory_limit = 2'097'152;
  for (;;) {
    http::request_parser<SpillBody> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(boost::none);
    stream.expires_after(sh.settings.header_timeout);
    auto [ec, nh] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)nh;
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != beast::error::timeout && ec != asio::error::connection_reset)
        co_await refuse(stream, buffer, 11, 400, "Bad request");
      co_return;
    }
    auto& hdr = parser.get();
    unsigned version = hdr.version();
    const auto t0 = std::chrono::steady_clock::now();
    // A request answered here, before the application, still gets its access-log line.
    auto log_early = [&](int status, std::uint64_t size) {
      if (!log()->should_log(spdlog::level::info)) return;
      const auto& h = parser.get();
      auto field = [&](http::field f) {
        auto found = h.find(f);
        return found == h.end() ? std::string_view("-") : std::string_view(found->value());
      };
      log_access({peer, h.method_string(), h.target(), version, field(http::field::referer),
                  field(http::field::user_agent)},
                 status, size, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    };
    auto refuse_logged = [&](uint16_t status, std::string text) -> asio::awaitable<void> {
      log_early(status, text.size());
      co_await refuse(stream, buffer, version, status, std::move(text));
    };
    const auto len = parser.content_length();
    const bool has_body = parser.chunked() || (len && *len > 0);
    // Route, body policy and session before any of the body is read.
    auto head = head_of(parser, peer);
    auto before = w.app->before_body(head, has_body);
    if (before.refusal) {
      log_early(before.refusal->status, before.refusal->body.size());
      co_await write_response(stream, *before.refusal, version, false, false);
      beast::error_code e;
      stream.socket().shutdown(tcp::socket::shutdown_both, e);
      co_return;
    }
    std::string_view ct = hdr[http::field::content_type];
    bool multipart = ct.size() >= 10 && strncasecmp(ct.data(), "multipart/", 10) == 0;
    uint64_t limit = multipart ? max_multipart : max_body;
    if (before.limit) limit = std::min(limit, *before.limit);
    if (len && *len > limit) {
      co_await refuse_logged(413, too_large(len, limit));
      co_return;
    }
    parser.body_limit(limit);
    auto& body = parser.get().body();
    if (multipart) {
      body.spill_at = memory_limit;
      body.dir = sh.temp_dir;
    }
    if (beast::iequals(hdr[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      auto [e, nc] = co_await http::async_write(stream, cont, kTuple);
      (void)nc;
      if (e) co_return;
    }
    // The body must keep coming: each read gets its own time-out.
    beast::error_code ec2;
    while (!parser.is_done()) {
      stream.expires_after(sh.settings.body_timeout);
      auto [e, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
      (void)n;
      if (e) {
        ec2 = e;
        break;
      }
    }
    if (ec2 == http::error::body_limit) {
      co_await refuse_logged(413, too_large(boost::none, limit));
      co_return;
    }
    if (ec2) co_return;
    bool keep_alive = parser.get().keep_alive();
    bool head_only = parser.get().method() == http::verb::head;
    auto req = to_request(parser.release(), peer);
    auto resp = w.app->handle(req, version);
    stream.expires_after(std::chrono::seconds(60));
    co_await write_response(stream, resp, version, keep_alive, head_only);
    if (!keep_alive) {
      beast::error_code e;
      stream.socket().shutdown(tcp::socket::shutdown_send, e);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(Worker& w, const Shared& sh) {
  auto& backoff = *sh.backoff;  // one listener, shared by the workers
  for (;;) {
    auto slot = co_await sh.connections->reserve();
    auto [ec, sock] = co_await w.acceptor->async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !w.acceptor->is_open()) co_return;
      co_await backoff.pause(ec);
      continue;
    }
    backoff.succeeded();
    beast::error_code e;
    sock.set_option(tcp::no_delay(true), e);
    asio::co_spawn(w.ioc, serve(std::move(sock), std::move(slot), w, sh),
                   orv_util::LogEscaped(log(), "HTTP connection"));
  }
}

}  // namespace

struct ServerHandle::Core {
  std::shared_ptr<Shared> shared;
  std::vector<std::unique_ptr<Worker>> workers;
  uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool stopping = false;
  std::atomic<unsigned> ready{0};
};

void ServerHandle::stop() const {
  if (!core_) return;
  {
    std::unique_lock lk(core_->mu);
    if (core_->stopping) {
      core_->cv.wait(lk, [&] { return core_->stopped; });
      return;
    }
    core_->stopping = true;
  }
  for (auto& w : core_->workers) {
    asio::post(w->ioc, [wp = w.get()] {
      beast::error_code ec;
      if (wp->acceptor) wp->acceptor->close(ec);
      for (auto* s : wp->streams) s->socket().close(ec);
      wp->ioc.stop();
    });
  }
  for (auto& w : core_->workers)
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  {
    std::lock_guard lk(core_->mu);
    core_->stopped = true;
  }
  core_->cv.notify_all();
}

RunningServer::~RunningServer() { handle_.stop(); }

uint16_t RunningServer::port() const { return handle_.core_ ? handle_.core_->port : 0; }

void RunningServer::wait() const {
  if (!handle_.core_) return;
  std::unique_lock lk(handle_.core_->mu);
  handle_.core_->cv.wait(lk, [&] { return handle_.core_->stopped; });
}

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

orv_util::Result<RunningServer, error::Error> Server::start() {
  if (!state_) return orv_util::err(error::Error::generic("Missing AppState"));
  auto sh = std::make_shared<Shared>();
  sh->settings = settings_;
  try {
    sh->sessions = settings_.sessions;
    if (!sh->sessions) {
      auto key = session::key_from_text(settings_.secret_key.value_or(""));
      if (!key) {
        log()->warn("Invalid SECRET_KEY...generating a temporary key.");
        key = session::random_key();
      }
      sh->sessions = std::make_shared<const session::Sessions>(*key, std::make_shared<session::Ledger>());
    }
  } catch (const std::exception& e) {
    return orv_util::err(error::Error::other(e.what()));
  }
  DbOpener opener = db_opener_;
  if (!opener && !settings_.database_url.empty())
    opener = [](const std::string& url) -> orv_util::Result<orv_entity::DatabaseConnection, std::string> {
      auto c = orv_entity::DatabaseConnection::connect(url);
      if (!c) return orv_util::err(std::string("connect failed"));
      return std::move(*c);
    };
  if (opener) {
    auto pool = opener(settings_.database_url);
    if (!pool) {
      log()->error("Unable to connect to database!");
      return orv_util::err(error::Error::generic("Unable to connect to database!"));
    }
    sh->db = std::make_shared<orv_entity::DatabaseConnection>(std::move(*pool));
  }
  sh->services = services_;
  sh->jobs = jobs_;
  sh->on_start = on_start_jobs_;
  sh->state = *state_;
  std::error_code tec;
  sh->temp_dir = std::filesystem::temp_directory_path(tec);

  // Bind once; every worker accepts on its own copy of the socket.
  asio::io_context bind_ctx;
  tcp::acceptor listener(bind_ctx);
  beast::error_code ec;
  tcp::endpoint ep;
  auto addr = asio::ip::make_address(settings_.host, ec);
  if (ec) {
    tcp::resolver res(bind_ctx);
    auto results = res.resolve(settings_.host, std::to_string(settings_.port), ec);
    if (ec || results.empty()) return orv_util::err(error::Error::io(ec ? std::error_code(ec) : std::make_error_code(std::errc::invalid_argument)));
    ep = results.begin()->endpoint();
  } else {
    ep = tcp::endpoint(addr, settings_.port);
  }
  listener.open(ep.protocol(), ec);
  // Children (recipes, a relaunched server) must not inherit the socket.
  if (!ec && ::fcntl(listener.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec.assign(errno, boost::system::system_category());
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(ep, ec);
  if (!ec) listener.listen(settings_.backlog, ec);
  if (ec) return orv_util::err(error::Error::io(std::error_code(ec)));
  uint16_t port = listener.local_endpoint(ec).port();
  sh->cors = std::make_shared<cors::AllowList>(settings_.host, settings_.port ? settings_.port : port,
                                               settings_.cors_origins);

  auto core = std::make_shared<ServerHandle::Core>();
  core->shared = sh;
  core->port = port;
  unsigned n = std::max(1u, settings_.workers);
  for (unsigned i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return orv_util::err(error::Error::io(std::error_code(errno, std::system_category())));
    w->acceptor.emplace(w->ioc);
    w->acceptor->assign(ep.protocol(), fd, ec);
    if (ec) return orv_util::err(error::Error::io(std::error_code(ec)));
    core->workers.push_back(std::move(w));
  }
  for (auto& wp : core->workers) {
    Worker* w = wp.get();
    w->thread = std::thread([w, sh, c = core.get()] {
      try {
        w->app = std::make_unique<App>(sh->sessions, sh->cors);
        auto& root = w->app->router();
        auto& data = root.data();
        if (sh->db) data.insert(sh->db);
        // The handlers' way to the sign-in ledger (logout, new passwords).
        data.insert(std::shared_ptr<session::Ledger>(sh->sessions, &sh->sessions->ledger()));
        data.insert(std::make_shared<web::PayloadConfig>());
        data.insert(std::make_shared<web::JsonConfig>());
        data.insert(std::make_shared<web::FormConfig>());
        for (const auto& f : sh->services) f(root);
        if (!sh->settings.static_root.empty()) utils::static_handler(root, sh->settings.static_root);
        w->queue = std::make_shared<jobs::Queue>();
        jobs::WorkerConfig cfg;
        for (const auto& f : sh->jobs) cfg = f(std::move(cfg));
        for (const auto& f : sh->on_start) f(w->queue);
        cfg.set_workers("default", sh->settings.job_workers);
        w->queue->start(std::move(cfg), jobs::JobState::make("JobState", sh->db ? std::optional(*sh->db) : std::nullopt));
        data.insert(w->queue);
        if (sh->state) data.insert(sh->state);
      } catch (const std::exception& e) {
        log()->error("HTTP worker failed to start: {}", e.what());
      }
      if (w->app) asio::co_spawn(w->ioc, accept_loop(*w, *sh), orv_util::LogEscaped(log(), "HTTP accept loop"));
      ++c->ready;
      c->cv.notify_all();
      w->ioc.run();
      // Let queued jobs (audit events) finish before the worker ends.
      if (w->queue) w->queue->stop(std::chrono::milliseconds(3000));
    });
  }
  {
    std::unique_lock lk(core->mu);
    core->cv.wait(lk, [&] { return core->ready.load() == core->workers.size(); });
  }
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
