#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "orv_util/log.hpp"
#include "app.hpp"
#include "listener.hpp"
#include "reply_head.hpp"
#include "orv_app_lib/server/write_fail.hpp"
#include "orv_app_lib/web/request/render.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server::server {
namespace {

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
  r.headers.reserve(static_cast<std::size_t>(std::distance(m.begin(), m.end())));
  for (const auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.peer = peer;
  return r;
}

// The body joins the request whose head passed the step before it, with the
// route found then.
void attach_body(web::Request& r, http::request_parser<SpillBody>& parser) {
  auto m = parser.release();
  auto& body = m.body();
  if (body.file) {
    r.body_file = std::move(body.file);
  } else {
    r.body = std::move(body.mem);
    r.body_memory = std::move(body.mem_share);
  }
}

// Time-outs of the stream are set only between its operations; the stream
// is never read and written at once. A reply's is the settings'.
constexpr std::chrono::seconds kRefusalTimeout{10};
// How often the end of a client is looked for while the bytes of its next
// request wait unread.
constexpr std::chrono::milliseconds kWatchEvery{100};

// Whether the client has reset the connection (or closed it, and a write
// met its end), seen without reading: bytes of a next request may wait in
// front of the end. With `or_closed`, a client that closed its side counts
// too, though it could still read.
bool peer_ended(tcp::socket& s, bool or_closed = false) {
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  const short ends = POLLHUP | POLLERR | POLLNVAL | (or_closed ? POLLRDHUP : 0);
  return ::poll(&p, 1, 0) > 0 && (p.revents & ends) != 0;
}

// The client's end watched while its request waits for the handler pool or
// runs there; nothing else reads or writes the socket meanwhile. A client
// that closed its side before its reply began is gone too, as one that
// reset the connection.
class Watch final : public Peer {
 public:
  explicit Watch(tcp::socket& s) : s_(s) {}
  asio::awaitable<void> ended() override {
    auto [ec] = co_await s_.async_wait(tcp::socket::wait_read, kTuple);
    if (ec || peer_ended(s_, true)) co_return;
    // Bytes of a next request: the socket stays readable.
    asio::steady_timer every(s_.get_executor());
    for (;;) {
      every.expires_after(kWatchEvery);
      auto [e] = co_await every.async_wait(kTuple);
      if (e || peer_ended(s_, true)) co_return;
    }
  }
  bool gone() const override { return peer_ended(s_, true); }

 private:
  tcp::socket& s_;
};

// A streamed body as a chunked reply (HTTP/1.0: a body ended by the close),
// each piece held in `memory` while it is sent. False when the connection
// cannot go on: the client went (no further piece is made), or the body
// failed and the reply was cut short.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, web::Response& resp, unsigned version, bool keep_alive,
                                     bool head, const std::string& peer, web::Budget::Share& memory,
                                     std::chrono::milliseconds timeout) {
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
  if (he) {
    fail(he, "a reply head", peer);
    co_return false;
  }
  if (head) co_return keep_alive;
  std::string piece = std::move(resp.body);
  bool more = true;
  for (;;) {
    if (!piece.empty() || !more) {
      res.body().data = piece.empty() ? nullptr : piece.data();
      res.body().size = piece.size();
      res.body().more = more;
      // Each piece has the time-out of a whole reply.
      stream.expires_after(timeout);
      auto [e, n] = co_await http::async_write(stream, sr, kTuple);
      (void)n;
      if (e && e != http::error::need_buffer) {
        fail(e, "a reply piece", peer);
        co_return false;
      }
    }
    if (!more) co_return keep_alive;
    if (peer_ended(stream.socket())) co_return false;
    piece.clear();
    auto next = resp.stream(piece);
    memory.hold(piece.size());
    if (!next) {
      orv_util::log::from_source(*ORV_LOG, spdlog::level::err, peer, "Reply cut short: {}", next.error());
      co_return false;
    }
    more = *next;
  }
}

// Every write error goes through fail(): a failed write is logged once,
// unless the client simply went away.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, web::Response& resp, unsigned version, bool keep_alive,
                                     bool head, const std::string& peer, web::Budget::Share* memory = nullptr,
                                     std::chrono::milliseconds timeout = kRefusalTimeout) {
  cors::add_reply_headers(resp.headers);
  if (resp.stream) {
    web::Budget::Share none;
    co_return co_await write_streamed(stream, resp, version, keep_alive, head, peer, memory ? *memory : none, timeout);
  }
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
        (void)n;
        fail(e, "a file reply head", peer);
      } else {
        auto [e, n] = co_await http::async_write(stream, res, kTuple);
        (void)n;
        fail(e, "a file reply", peer);
      }
      co_return keep_alive;
    }
    resp = web::Response::empty(404);
    cors::add_reply_headers(resp.headers);
  }
  if (auto head_text = reply_head(resp, version, keep_alive)) {
    std::array<asio::const_buffer, 2> pieces{asio::buffer(*head_text), asio::buffer(resp.body)};
    // A reply the socket takes at once is sent without a wait (the socket
    // does not block); only what it leaves waits, under the time-out.
    beast::error_code ec;
    const std::size_t sent = stream.socket().write_some(pieces, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      fail(ec, "a reply", peer);
      co_return keep_alive;
    }
    if (sent == pieces[0].size() + pieces[1].size()) co_return keep_alive;
    if (sent < pieces[0].size()) {
      pieces[0] += sent;
    } else {
      pieces[1] += sent - pieces[0].size();
      pieces[0] = asio::const_buffer();
    }
    auto [e, n] = co_await asio::async_write(stream, pieces, kTuple);
    (void)n;
    fail(e, "a reply", peer);
    co_return keep_alive;
  }
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  for (const auto& [n, v] : resp.headers.items()) res.insert(n, v);
  res.body() = std::move(resp.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [e, n] = co_await http::async_write(stream, res, kTuple);
  (void)n;
  fail(e, "a reply", peer);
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
                                       unsigned version, uint64_t max_bytes, std::chrono::milliseconds max_time,
                                       const std::string& peer) {
  stream.expires_after(kRefusalTimeout);
  co_await write_response(stream, resp, version, false, false, peer);
  co_await drain(stream, buffer, max_bytes, max_time);
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, unsigned version, uint16_t status,
                             std::string text, const std::string& peer) {
  co_await answer_and_close(stream, buffer,
                            web::Response::with_body(status, "text/plain; charset=utf-8", std::move(text)), version,
                            64u << 20, std::chrono::seconds(2), peer);
}

// A connection picked at the cap for a newer one: answered 503 with
// "Retry-After: 1" and "Connection: close" (and the CORS headers for an
// allowed origin) when it has sent any of a request, counting what the
// socket holds now; closed at once when it has sent nothing.
asio::awaitable<void> answer_taken(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   const http::request_parser<SpillBody>* parser, const Worker& w,
                                   const std::string& peer) {
  beast::error_code ec;
  constexpr std::size_t kLook = 16 * 1024;
  // What has arrived, without waiting for more.
  stream.socket().non_blocking(true, ec);
  while (buffer.size() < kLook) {
    const auto n = stream.socket().read_some(buffer.prepare(kLook - buffer.size()), ec);
    if (ec) break;
    buffer.commit(n);
  }
  if (buffer.size() == 0 && !(parser && parser->got_some())) {
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    co_return;
  }
  // The head read so far, or what the socket held of it.
  http::request_parser<http::empty_body> more;
  if (!parser || !parser->is_header_done()) {
    more.eager(false);
    more.header_limit(kLook);
    more.put(buffer.data(), ec);
  }
  const auto* head = parser && parser->is_header_done() ? &parser->get().base()
                     : more.is_header_done()            ? &more.get().base()
                                                        : nullptr;
  std::optional<std::string_view> origin;
  unsigned version = 11;
  if (head) {
    if (auto found = head->find(http::field::origin); found != head->end()) origin = found->value();
    version = head->version();
    const auto field = [&](http::field f) {
      auto found = head->find(f);
      return found == head->end() ? std::string_view("-") : std::string_view(found->value());
    };
    log_access({peer, head->method_string(), head->target(), version, field(http::field::referer),
                field(http::field::user_agent)},
               503, 0, 0.0);
  }
  auto resp = web::Response::empty(503);
  resp.headers.set("Retry-After", "1");
  resp = w.app->with_cors(origin, std::move(resp));
  co_await answer_and_close(stream, buffer, std::move(resp), version, 1u << 20, std::chrono::milliseconds(500), peer);
}

std::string too_large(boost::optional<uint64_t> len, uint64_t limit) {
  std::string size = len ? " (" + std::to_string(*len) + " bytes)" : "";
  return "Payload" + size + " is larger than allowed (limit: " + std::to_string(limit) + " bytes).";
}

// One request on its connection, from its headers to its reply.
struct Exchange {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  accept::ConnectionCap::Slot& slot;
  Worker& w;
  const Shared& sh;
  const std::string& peer;
  http::request_parser<SpillBody> parser;
  unsigned version = 11;
  Clock::time_point t0;
  std::optional<router::Scope::Target> target;  // where the step before the body took it
  const web::Request* request = nullptr;        // the request, once that step admitted it

  // The access-log line of a request answered here, before the application.
  void log_early(int status, std::uint64_t size) const {
    if (!ORV_LOG->should_log(spdlog::level::info)) return;
    const auto& h = parser.get();
    auto field = [&](http::field f) {
      auto found = h.find(f);
      return found == h.end() ? std::string_view("-") : std::string_view(found->value());
    };
    log_access(
        {peer, h.method_string(), h.target(), version, field(http::field::referer), field(http::field::user_agent)},
        status, size, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Every reply sent before the application's (a refusal before the body, or
  // of the body): the CORS headers for the request's Origin, as on any other
  // reply, and its access-log line.
  web::Response early(web::Response resp) const {
    const auto& h = parser.get();
    std::optional<std::string_view> origin;
    if (auto found = h.find(http::field::origin); found != h.end()) origin = found->value();
    if (request) w.app->clear_tossed(*request, resp, false);
    log_early(resp.status, resp.body.size());
    return w.app->with_cors(origin, std::move(resp));
  }
  // A plain-text refusal that ends the connection; the rest of the request is
  // drained.
  asio::awaitable<void> refuse_logged(uint16_t status, std::string text) {
    co_await refuse_drained(web::Response::with_body(status, "text/plain; charset=utf-8", std::move(text)));
  }
  asio::awaitable<void> refuse_drained(web::Response resp) {
    resp = early(std::move(resp));
    if (slot.busy())
      co_await answer_and_close(stream, buffer, std::move(resp), version, 64u << 20, std::chrono::seconds(2), peer);
  }
  // A reply that ends the connection, sent before the body is read (or after
  // it was dropped).
  asio::awaitable<void> close_with(web::Response resp) {
    resp = early(std::move(resp));
    if (slot.busy())
      co_await answer_and_close(stream, buffer, std::move(resp), version, 1u << 20, std::chrono::seconds(1), peer);
  }
};

constexpr uint64_t kMaxBody = 8'000'000;
constexpr uint64_t kMaxMultipart = 52'428'800;
// A multipart body spills to a file beyond this size.
constexpr uint64_t kMultipartInMemory = 2'097'152;

// The request's headers, within the header time-out. False when the
// connection ends.
asio::awaitable<bool> read_head(Exchange& x) {
  x.parser.header_limit(16 * 1024);
  x.parser.body_limit(boost::none);
  x.stream.expires_after(x.sh.settings.header_timeout);
  auto [ec, nh] = co_await http::async_read_header(x.stream, x.buffer, x.parser, kTuple);
  (void)nh;
  if (ec) {
    if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted && ec != beast::error::timeout &&
        ec != asio::error::connection_reset && x.slot.busy())
      co_await refuse(x.stream, x.buffer, 11, 400, "Bad request", x.peer);
    co_return false;
  }
  // The body's own deadline takes over.
  x.stream.expires_never();
  if (!x.slot.waiting()) co_return false;
  x.version = x.parser.get().version();
  x.t0 = Clock::now();
  co_return true;
}

// Route, body policy, session and access rules before any of the body is
// read; then the body's limit and where it goes. The limit, or nullopt when
// the request was refused and the connection ends.
asio::awaitable<std::optional<uint64_t>> admit_head(Exchange& x, web::Request& head) {
  // A body framed by a coding other than chunked cannot be read: where the
  // request ends is unknown, so nothing after it is served either.
  if (x.parser.get().find(http::field::transfer_encoding) != x.parser.get().end() && !x.parser.chunked()) {
    co_await x.refuse_logged(400, "Bad request");
    co_return std::nullopt;
  }
  const auto len = x.parser.content_length();
  const bool has_body = x.parser.chunked() || (len && *len > 0);
  auto before = x.w.app->before_body(head, has_body, x.version);
  x.target = std::move(before.target);
  if (before.refusal) {
    co_await x.close_with(std::move(*before.refusal));
    co_return std::nullopt;
  }
  x.request = &head;
  auto& hdr = x.parser.get();
  std::string_view ct = hdr[http::field::content_type];
  bool multipart = ct.size() >= 10 && strncasecmp(ct.data(), "multipart/", 10) == 0;
  uint64_t limit = multipart ? kMaxMultipart : kMaxBody;
  if (before.limit) limit = std::min(limit, *before.limit);
  if (len && *len > limit) {
    co_await x.refuse_logged(413, too_large(len, limit));
    co_return std::nullopt;
  }
  x.parser.body_limit(limit);
  auto& body = hdr.body();
  body.mem_share = web::Budget::Share(x.sh.body_memory);
  body.disk = x.sh.spill;
  body.dir = x.sh.temp_dir;
  if (multipart) body.spill_at = kMultipartInMemory;
  co_return limit;
}

// The body at its pace, after a "100 Continue" when the client waits for
// one. False when the connection ends (a late or refused body was answered).
asio::awaitable<bool> read_body(Exchange& x, uint64_t limit, GiveBack& give_back) {
  auto& hdr = x.parser.get();
  if (beast::iequals(hdr[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, x.version};
    x.stream.expires_after(kRefusalTimeout);
    auto [e, nc] = co_await http::async_write(x.stream, cont, kTuple);
    (void)nc;
    if (e) co_return false;
    x.stream.expires_never();
  }
  beast::error_code ec;
  bool late = false;
  if (!x.parser.is_done()) {
    const auto len = x.parser.content_length();
    const BodyPace start{x.t0, x.sh.settings.body_timeout, std::max<uint64_t>(1, x.sh.settings.body_min_rate),
                         x.parser.chunked(), len && *len > kShortBody};
    BodyTimer pace(x.stream.socket(), start);
    while (!x.parser.is_done()) {
      auto [e, n] = co_await http::async_read_some(x.stream, x.buffer, x.parser, kTuple);
      if (e) {
        ec = e;
        late = pace.late();
        break;
      }
      if (!pace.progress(n)) {
        late = true;
        break;
      }
      if (!x.slot.waiting()) co_return false;
    }
  }
  give_back.body = x.parser.get().body().mem_share.size();
  if (!late && !ec) co_return x.slot.busy();
  // What a refused body holds goes before the refusal is sent.
  auto& b = x.parser.get().body();
  const auto spill_failure = b.spill_failure;
  b.fp.reset();
  b.file.reset();
  std::string().swap(b.mem);
  b.mem_share.clear();
  if (late) {
    auto resp = error::error_response(error::Error(error::ResponseError::InvalidRequestContent));
    resp.status = 408;
    co_await x.close_with(std::move(resp));
  } else if (spill_failure) {
    // The body could not be kept (a full disk): the error, and a line.
    const auto e = error::Error::io(spill_failure);
    orv_util::log::from_source(*ORV_LOG, spdlog::level::err, x.peer, "Request body not kept in {}: {}",
                               x.sh.temp_dir.string(), e.debug());
    co_await x.refuse_drained(error::error_response(e));
  } else if (ec == http::error::body_limit) {
    co_await x.refuse_logged(413, too_large(boost::none, limit));
  } else if (ec.category() == beast::http::make_error_code(http::error::bad_chunk).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    // Malformed framing (a bad chunk size or extension): answered before the close.
    co_await x.refuse_logged(400, "Bad request");
  }
  co_return false;
}

// The application's reply. False when the connection ends.
asio::awaitable<bool> answer(Exchange& x, web::Request& req, GiveBack& give_back) {
  bool keep_alive = x.parser.get().keep_alive();
  const bool head_only = x.parser.get().method() == http::verb::head;
  attach_body(req, x.parser);
  req.reply_memory = web::Budget::Share(x.sh.replies);
  Watch watch(x.stream.socket());
  auto reply = co_await x.w.app->handle(req, x.version, std::move(x.target), &watch);
  // The body goes back to the totals before its reply is written: a client
  // that has read the reply finds the room it took free again.
  std::string().swap(req.body);
  req.body_memory.clear();
  req.body_file.reset();
  // The client went before its reply: no one to send it to.
  if (!reply) co_return false;
  auto& resp = *reply;
  // Counted whether it fits or not: it is built.
  req.reply_memory.hold(resp.body.size());
  give_back.body = std::max<uint64_t>(give_back.body, resp.body.size());
  x.stream.expires_after(x.sh.settings.reply_timeout);
  keep_alive = co_await write_response(x.stream, resp, x.version, keep_alive, head_only, x.peer, &req.reply_memory,
                                       x.sh.settings.reply_timeout);
  std::string().swap(resp.body);
  req.reply_memory.clear();
  if (!keep_alive) {
    beast::error_code e;
    x.stream.socket().shutdown(tcp::socket::shutdown_send, e);
  }
  co_return keep_alive;
}

// The connection in the loop's list, closable at the cap while it waits for
// bytes of a request, and its peer's address.
struct Tracked {
  Loop& l;
  accept::ConnectionCap::Slot& slot;
  std::uint64_t id;
  std::string peer;

  static std::uint64_t enter(Loop& l, beast::tcp_stream& stream) {
    std::lock_guard lk(l.mu);
    const auto id = ++l.last_stream;
    l.streams.emplace(id, &stream);
    return id;
  }

  Tracked(beast::tcp_stream& stream, accept::ConnectionCap::Slot& s, Loop& loop)
      : l(loop), slot(s), id(enter(loop, stream)) {
    // At the cap, a connection that waits for bytes of its request may be
    // closed for a new one: on this loop, never while it is busy. Its wait
    // ends here; its coroutine answers it (answer_taken).
    slot.closable(stream.get_executor(), [&stream] {
      beast::error_code ec;
      stream.socket().cancel(ec);
    });
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string();
  }
  ~Tracked() {
    slot.closable({}, nullptr);
    std::lock_guard lk(l.mu);
    l.streams.erase(id);
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
};

}  // namespace

asio::awaitable<void> serve(tcp::socket sock, accept::ConnectionCap::Slot slot, Worker& w, Loop& l, const Shared& sh) {
  beast::tcp_stream stream(std::move(sock));
  // Writes that cannot complete at once return instead of blocking (see
  // write_response); reads and waits go through the loop as before.
  beast::error_code nb;
  stream.socket().non_blocking(true, nb);
  Tracked tracked(stream, slot, l);
  beast::flat_buffer buffer;
  for (;;) {
    GiveBack give_back{*sh.trimmer, stream.get_executor()};  // after everything below
    if (!slot.waiting()) co_return co_await answer_taken(stream, buffer, nullptr, w, tracked.peer);
    Exchange x{stream, buffer, slot, w, sh, tracked.peer, {}, 11, {}};
    if (!co_await read_head(x)) {
      if (slot.taken()) co_await answer_taken(stream, buffer, &x.parser, w, tracked.peer);
      co_return;
    }
    auto req = head_of(x.parser, tracked.peer);
    auto limit = co_await admit_head(x, req);
    if (!limit) co_return;
    if (!co_await read_body(x, *limit, give_back)) {
      if (slot.taken()) co_await answer_taken(stream, buffer, &x.parser, w, tracked.peer);
      co_return;
    }
    if (!co_await answer(x, req, give_back)) co_return;
  }
}

}  // namespace orv_app_lib::server::server
