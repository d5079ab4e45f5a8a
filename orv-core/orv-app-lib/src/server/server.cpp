#include "orv_app_lib/server/server.hpp"

#include <spdlog/spdlog.h>
#include <strings.h>
#include <fcntl.h>
#include <malloc.h>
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
#include "orv_app_lib/web/budget.hpp"
#include "orv_app_lib/web/codec.hpp"
#include "orv_app_lib/web/multipart.hpp"
#include "orv_app_lib/web/request/render.hpp"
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
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

constexpr std::string_view kBodyPrefix = "orv-body-";

// A request body held in memory, spilling to a temporary file beyond a size.
// It grows as it arrives; its memory and its file count against the
// server's totals.
struct SpillBody {
  struct value_type {
    std::string mem;
    web::Budget::Share mem_share;  // the capacity of `mem`
    std::shared_ptr<web::BodyFile> file;
    std::unique_ptr<FILE, FileClose> fp;
    uint64_t size = 0;
    uint64_t spill_at = UINT64_MAX;
    std::filesystem::path dir;
    std::shared_ptr<web::Budget> disk;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const char* p = static_cast<const char*>(b.data());
        ec = append(p, b.size());
        if (ec) return n;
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
    // Past a total: answered as a body over its limit.
    static beast::error_code over() { return http::error::body_limit; }
    static beast::error_code failed() { return make_error_code(beast::errc::io_error); }

    beast::error_code append(const char* p, size_t n) {
      v_.size += n;
      if (!v_.fp && v_.size > v_.spill_at) {
        auto tmpl = (v_.dir / (std::string(kBodyPrefix) + "XXXXXX")).string();
        int fd = mkstemp(tmpl.data());
        if (fd < 0) return failed();
        v_.fp.reset(fdopen(fd, "wb"));
        if (!v_.fp) {
          ::close(fd);
          return failed();
        }
        v_.file = std::make_shared<web::BodyFile>();
        v_.file->path = tmpl;
        v_.file->disk = web::Budget::Share(v_.disk);
        if (!v_.file->disk.grow(v_.mem.size())) return over();
        if (std::fwrite(v_.mem.data(), 1, v_.mem.size(), v_.fp.get()) != v_.mem.size()) return failed();
        std::string().swap(v_.mem);
        v_.mem_share.clear();
      }
      if (v_.fp) {
        if (!v_.file->disk.grow(n)) return over();
        v_.file->size = v_.size;
        return std::fwrite(p, 1, n, v_.fp.get()) == n ? beast::error_code{} : failed();
      }
      if (v_.mem.size() + n > v_.mem.capacity()) {
        const uint64_t want = std::max<uint64_t>(v_.mem.size() + n, 2 * uint64_t(v_.mem.capacity()));
        if (want > v_.mem_share.size() && !v_.mem_share.grow(want - v_.mem_share.size())) return over();
        v_.mem.reserve(static_cast<size_t>(want));
      }
      v_.mem.append(p, n);
      return {};
    }
    value_type& v_;
  };
};

using Clock = std::chrono::steady_clock;
constexpr uint64_t kShortBody = 65'536;

// The allocator keeps in its arenas what large bodies (and what their
// handlers built from them) leave behind. After such a request it goes back
// to the system, at most every half second: the last of a burst is followed
// by one more.
class Trimmer {
 public:
  static constexpr uint64_t kLargeBody = 1u << 20;
  static constexpr std::chrono::milliseconds kEvery{500};

  void after_large_body(const asio::any_io_executor& ex) {
    Clock::time_point at;
    {
      std::lock_guard lock(mu_);
      if (pending_) return;
      const auto now = Clock::now();
      if (now - last_ >= kEvery) {
        last_ = now;
      } else {
        pending_ = true;
        at = last_ + kEvery;
      }
    }
    if (at == Clock::time_point{}) return trim();
    auto timer = std::make_shared<asio::steady_timer>(ex, at);
    timer->async_wait([this, timer](const beast::error_code& ec) {
      {
        std::lock_guard lock(mu_);
        pending_ = false;
        last_ = Clock::now();
      }
      if (!ec) trim();
    });
  }

 private:
  static void trim() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }
  std::mutex mu_;
  Clock::time_point last_{};
  bool pending_ = false;
};

// Hands a large body's request to the trimmer once everything of it is gone.
struct GiveBack {
  Trimmer& trimmer;
  asio::any_io_executor ex;
  uint64_t body = 0;
  GiveBack(Trimmer& t, asio::any_io_executor e) : trimmer(t), ex(std::move(e)) {}
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;
  ~GiveBack() {
    if (body >= Trimmer::kLargeBody) trimmer.after_large_body(ex);
  }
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
  std::shared_ptr<web::Budget> body_memory;
  std::shared_ptr<web::Budget> spill;
  std::shared_ptr<Trimmer> trimmer = std::make_shared<Trimmer>();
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

// The request as far as its headers, for the step before the body.
web::Request head_of(const http::request_parser<SpillBody>& parser, const std::string& peer) {
  const auto& m = parser.get();
  web::Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  std::string_view t = m.target();
  auto q = t.find('?');
  r.path = web::percent_decode(t.substr(0, q), false);
  if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  for (const auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.peer = peer;
  return r;
}

// The body joins the request whose head passed the step before it. The route
// is found again when the request is dispatched.
void attach_body(web::Request& r, http::request_parser<SpillBody>& parser) {
  auto m = parser.release();
  auto& body = m.body();
  if (body.file) {
    r.body_file = std::move(body.file);
  } else {
    r.body = std::move(body.mem);
    r.body_memory = std::move(body.mem_share);
  }
  r.params.clear();
  r.data.clear();
}

// Time-outs of the stream are set only between its operations; the stream
// is never read and written at once.
constexpr std::chrono::seconds kReplyTimeout{60};
constexpr std::chrono::seconds kRefusalTimeout{10};

// A streamed body as a chunked reply (HTTP/1.0: a body ended by the close).
// False when the connection cannot go on: the client went, or the body failed
// and the reply was cut short.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, web::Response& resp, unsigned version, bool keep_alive,
                                     bool head) {
  http::response<http::buffer_body> res{static_cast<http::status>(resp.status), version};
  for (const auto& [n, v] : resp.headers.items()) res.insert(n, v);
  res.erase(http::field::content_length);
  if (version < 11) keep_alive = false;
  res.keep_alive(keep_alive);
  res.chunked(version >= 11);
  res.body().data = nullptr;
  res.body().more = !head;
  http::response_serializer<http::buffer_body> sr{res};
  auto [he, hn] = co_await http::async_write_header(stream, sr, kTuple);
  (void)hn;
  if (he) co_return false;
  if (head) co_return keep_alive;
  std::string piece = std::move(resp.body);
  bool more = true;
  for (;;) {
    if (!piece.empty() || !more) {
      res.body().data = piece.empty() ? nullptr : piece.data();
      res.body().size = piece.size();
      res.body().more = more;
      // Each piece has the time-out of a whole reply.
      stream.expires_after(kReplyTimeout);
      auto [e, n] = co_await http::async_write(stream, sr, kTuple);
      (void)n;
      if (e && e != http::error::need_buffer) co_return false;
    }
    if (!more) co_return keep_alive;
    piece.clear();
    auto next = resp.stream(piece);
    if (!next) {
      log()->error("Reply cut short: {}", next.error());
      co_return false;
    }
    more = *next;
  }
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, web::Response& resp, unsigned version, bool keep_alive,
                                     bool head) {
  if (resp.stream) co_return co_await write_streamed(stream, resp, version, keep_alive, head);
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
      co_return keep_alive;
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
  co_return keep_alive;
}

// After a reply that ends the connection: reads and drops what the client
// still sends, at most `max_bytes` or for `max_time`, so that it sees the
// reply rather than a reset.
asio::awaitable<void> drain(beast::tcp_stream& stream, beast::flat_buffer& buffer, uint64_t max_bytes,
                            std::chrono::milliseconds max_time) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(max_time);
  uint64_t dropped = buffer.size();
  while (dropped < max_bytes) {
    buffer.clear();
    auto [e, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
    if (e) break;
    dropped += n;
  }
  buffer.clear();
}

// A reply that ends the connection, then the rest of the request drained.
asio::awaitable<void> answer_and_close(beast::tcp_stream& stream, beast::flat_buffer& buffer, web::Response resp,
                                       unsigned version, uint64_t max_bytes, std::chrono::milliseconds max_time) {
  stream.expires_after(kRefusalTimeout);
  co_await write_response(stream, resp, version, false, false);
  co_await drain(stream, buffer, max_bytes, max_time);
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, unsigned version, uint16_t status,
                             std::string text) {
  co_await answer_and_close(stream, buffer,
                            web::Response::with_body(status, "text/plain; charset=utf-8", std::move(text)), version,
                            64u << 20, std::chrono::seconds(2));
}

std::string too_large(boost::optional<uint64_t> len, uint64_t limit) {
  std::string size = len ? " (" + std::to_string(*len) + " bytes)" : "";
  return "Payload" + size + " is larger than allowed (limit: " + std::to_string(limit) + " bytes).";
}

// The pace a body keeps from the end of its headers: a short one (a
// Content-Length up to 64 KiB, or chunked until more than that arrived)
// completes within `grace`; past `grace`, a longer one must have averaged
// `rate` bytes a second since the headers.
struct BodyPace {
  Clock::time_point start;
  std::chrono::milliseconds grace;
  uint64_t rate = 1;
  bool chunked = false;
  bool long_body = false;
  uint64_t received = 0;

  void add(uint64_t n) {
    received += n;
    if (chunked && received > kShortBody) long_body = true;
  }
  Clock::time_point deadline() const {
    if (!long_body) return start + grace;
    const std::chrono::duration<double> earned(static_cast<double>(received) / static_cast<double>(rate));
    return start + std::max<Clock::duration>(grace, std::chrono::duration_cast<Clock::duration>(earned));
  }
};

// Cancels the connection's pending read once its body falls behind its pace,
// leaving the socket open for the 408 (the stream's own expiry would close
// it). Lives on the connection's loop.
class BodyTimer {
 public:
  BodyTimer(tcp::socket& socket, const BodyPace& pace) : st_(std::make_shared<State>(socket, pace)) { arm(st_); }
  ~BodyTimer() {
    st_->socket = nullptr;
    st_->timer.cancel();
  }
  BodyTimer(const BodyTimer&) = delete;
  BodyTimer& operator=(const BodyTimer&) = delete;

  // After a read of `n` bytes: false when the body is late.
  bool progress(uint64_t n) {
    st_->pace.add(n);
    if (!st_->late) return true;
    if (Clock::now() >= st_->pace.deadline()) return false;
    st_->late = false;
    arm(st_);
    return true;
  }
  // The pending read was cancelled because the body is late.
  bool late() const { return st_->late; }

 private:
  struct State {
    State(tcp::socket& s, const BodyPace& p) : socket(&s), pace(p), timer(s.get_executor()) {}
    tcp::socket* socket;
    BodyPace pace;
    bool late = false;
    asio::steady_timer timer;
  };
  static void arm(const std::shared_ptr<State>& st) {
    st->timer.expires_at(st->pace.deadline());
    st->timer.async_wait([st](const beast::error_code& ec) {
      if (ec || !st->socket) return;
      if (Clock::now() < st->pace.deadline()) return arm(st);
      st->late = true;
      beast::error_code e;
      st->socket->cancel(e);
    });
  }
  std::shared_ptr<State> st_;
};

asio::awaitable<void> serve(tcp::socket sock, accept::ConnectionCap::Slot slot, Worker& w, const Shared& sh) {
  beast::tcp_stream stream(std::move(sock));
  auto it = w.streams.insert(w.streams.end(), &stream);
  struct Untrack {
    Worker& w;
    std::list<beast::tcp_stream*>::iterator it;
    ~Untrack() { w.streams.erase(it); }
  } untrack{w, it};
  // At the cap, a connection that waits for bytes of its request may be
  // closed for a new one: on this loop, never while it is busy.
  slot.closable(stream.get_executor(), [&stream] {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().cancel(ec);
  });
  struct Unclosable {
    accept::ConnectionCap::Slot& slot;
    ~Unclosable() { slot.closable({}, nullptr); }
  } unclosable{slot};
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
    GiveBack give_back{*sh.trimmer, stream.get_executor()};  // after everything below
    if (!slot.waiting()) co_return;
    http::request_parser<SpillBody> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(boost::none);
    stream.expires_after(sh.settings.header_timeout);
    auto [ec, nh] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)nh;
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted && ec != beast::error::timeout &&
          ec != asio::error::connection_reset && slot.busy())
        co_await refuse(stream, buffer, 11, 400, "Bad request");
      co_return;
    }
    // The body's own deadline takes over.
    stream.expires_never();
    if (!slot.waiting()) co_return;
    auto& hdr = parser.get();
    unsigned version = hdr.version();
    const auto t0 = Clock::now();
    // A request answered here, before the application, still gets its access-log line.
    auto log_early = [&](int status, std::uint64_t size) {
      if (!log()->should_log(spdlog::level::info)) return;
      const auto& h = parser.get();
      auto field = [&](http::field f) {
        auto found = h.find(f);
        return found == h.end() ? std::string_view("-") : std::string_view(found->value());
      };
      log_access(
          {peer, h.method_string(), h.target(), version, field(http::field::referer), field(http::field::user_agent)},
          status, size, std::chrono::duration<double>(Clock::now() - t0).count());
    };
    auto refuse_logged = [&](uint16_t status, std::string text) -> asio::awaitable<void> {
      log_early(status, text.size());
      if (slot.busy()) co_await refuse(stream, buffer, version, status, std::move(text));
    };
    const auto len = parser.content_length();
    const bool has_body = parser.chunked() || (len && *len > 0);
    // Route, body policy, session and access rules before any of the body is read.
    auto head = head_of(parser, peer);
    auto before = w.app->before_body(head, has_body);
    if (before.refusal) {
      log_early(before.refusal->status, before.refusal->body.size());
      if (slot.busy())
        co_await answer_and_close(stream, buffer, std::move(*before.refusal), version, 1u << 20,
                                  std::chrono::seconds(1));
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
    body.mem_share = web::Budget::Share(sh.body_memory);
    body.disk = sh.spill;
    body.dir = sh.temp_dir;
    if (multipart) body.spill_at = memory_limit;
    if (beast::iequals(hdr[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      stream.expires_after(kRefusalTimeout);
      auto [e, nc] = co_await http::async_write(stream, cont, kTuple);
      (void)nc;
      if (e) co_return;
      stream.expires_never();
    }
    beast::error_code ec2;
    bool late = false;
    if (!parser.is_done()) {
      const BodyPace start{t0, sh.settings.body_timeout, std::max<uint64_t>(1, sh.settings.body_min_rate),
                           parser.chunked(), len && *len > kShortBody};
      BodyTimer pace(stream.socket(), start);
      while (!parser.is_done()) {
        auto [e, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
        if (e) {
          ec2 = e;
          late = pace.late();
          break;
        }
        if (!pace.progress(n)) {
          late = true;
          break;
        }
        if (!slot.waiting()) co_return;
      }
    }
    give_back.body = parser.get().body().mem_share.size();
    // What a refused body holds goes before the refusal is sent.
    if (late || ec2) {
      auto& b = parser.get().body();
      b.fp.reset();
      b.file.reset();
      std::string().swap(b.mem);
      b.mem_share.clear();
    }
    if (late) {
      auto resp = error::error_response(error::Error(error::ResponseError::InvalidRequestContent));
      resp.status = 408;
      log_early(resp.status, resp.body.size());
      if (slot.busy())
        co_await answer_and_close(stream, buffer, std::move(resp), version, 1u << 20, std::chrono::seconds(1));
      co_return;
    }
    if (ec2 == http::error::body_limit) {
      co_await refuse_logged(413, too_large(boost::none, limit));
      co_return;
    }
    if (ec2) co_return;
    if (!slot.busy()) co_return;
    bool keep_alive = parser.get().keep_alive();
    bool head_only = parser.get().method() == http::verb::head;
    attach_body(head, parser);
    auto resp = w.app->handle(head, version);
    stream.expires_after(kReplyTimeout);
    keep_alive = co_await write_response(stream, resp, version, keep_alive, head_only);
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
    auto [ec, sock] = co_await w.acceptor->async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !w.acceptor->is_open()) co_return;
      co_await backoff.pause(ec);
      continue;
    }
    backoff.succeeded();
    // At the cap: the connection that has waited longest is closed for this one.
    auto slot = co_await sh.connections->reserve();
    beast::error_code e;
    sock.set_option(tcp::no_delay(true), e);
    asio::co_spawn(w.ioc, serve(std::move(sock), std::move(slot), w, sh),
                   orv_util::LogEscaped(log(), "HTTP connection"));
  }
}

// Spilled files left by a process that ended while its requests ran.
void remove_stale_spills(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(kBodyPrefix) && !name.starts_with(web::multipart::kPartPrefix)) continue;
    std::error_code rec;
    if (it->is_regular_file(rec) && !it->is_symlink(rec)) std::filesystem::remove(it->path(), rec);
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
  if (settings_.temp_dir.empty()) {
    sh->temp_dir = std::filesystem::temp_directory_path(tec);
  } else {
    sh->temp_dir = settings_.temp_dir;
    std::filesystem::create_directories(sh->temp_dir, tec);
    remove_stale_spills(sh->temp_dir);
  }
  sh->body_memory = std::make_shared<web::Budget>(settings_.body_memory);
  sh->spill = std::make_shared<web::Budget>(settings_.spill_disk);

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
        auto parts = std::make_shared<web::MultipartConfig>();
        parts->temp_dir = sh->temp_dir;
        parts->limits.disk = sh->spill;
        data.insert(std::move(parts));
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
      {
        // Under the lock: the start may be between its check and its wait.
        std::lock_guard lk(c->mu);
        ++c->ready;
      }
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
