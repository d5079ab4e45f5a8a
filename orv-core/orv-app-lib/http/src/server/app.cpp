/*
 * Takes one HTTP request from its headers to its reply. before_body comes first: on the headers
 * alone it finds the route, checks host and origin, opens the session and may refuse before a body
 * is read. handle then answers a CORS preflight itself, or goes through with_session, logged and
 * route, which add cookies, the access line and the handler's answer. The request carries the
 * session and cookie flags between the two, so handle relies on before_body having run on it.
 * Handlers run on the calling thread, on the handler pool, or leave their work to the password
 * pool. An empty reply means that the client went.
 */
#include "app.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server {

namespace asio = boost::asio;

namespace {
// The reply of a request the password pool has no place for.
web::Response too_many() {
  auto r = web::Response::empty(429);
  r.headers.set("Retry-After", "1");
  return r;
}

web::Response reply_of(web::HandlerResult r) {
  if (!r) return error::error_response(r.error());
  return std::move(*r);
}

// Work that throws completes with the error.
web::Finish finish_of(const std::function<web::Finish()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    // The text is copied into the closure because the exception is gone by the time the Finish is
    // called.
    return [text = std::string(e.what())](web::Request&) -> web::HandlerResult {
      return orv_util::err(error::Error::other(text));
    };
  }
}
}  // namespace

// A signed-in request counts by account and sign-in, another one by its peer address, so two
// accounts behind one address are separate principals. The address stays unset for a signed-in
// request.
web::Principal principal_of(const web::Request& req) {
  web::Principal p;
  if (auto sign_in = session::SignIn::of(req.session.entries())) {
    p.account = sign_in->account;
    p.sign_in = std::move(sign_in->id);
  } else {
    p.address = req.peer;
  }
  return p;
}

App::App(std::shared_ptr<const session::Sessions> sessions, std::shared_ptr<const cors::AllowList> cors,
         std::shared_ptr<orv_util::RateLimit> refusals, std::shared_ptr<HashPool> hashes,
         std::shared_ptr<HandlerPool> handlers)
    : sessions_(std::move(sessions)),
      cors_(std::move(cors)),
      refusals_(std::move(refusals)),
      hashes_(std::move(hashes)),
      handlers_(std::move(handlers)) {
  // before_body dereferences the limiter without a test, so a null one is replaced here. The two
  // pools may stay null: run_later then works in place and route skips the handler pool.
  if (!refusals_) refusals_ = std::make_shared<orv_util::RateLimit>(1, std::chrono::seconds(1));
  router_.default_service([](web::Request&) -> web::HandlerResult { return web::Response::empty(404); });
}

void log_access(const AccessLine& line, int status, std::uint64_t size, double secs) {
  // The version is a two-digit number, major times ten plus minor: 11 is logged as HTTP/1.1.
  ORV_LOG->info("{} \"{} {} HTTP/{}.{}\" {} {} \"{}\" \"{}\" {:.6f}", line.peer, line.method, line.target,
                line.version / 10, line.version % 10, status, size, line.referer, line.user_agent, secs);
}

asio::awaitable<App::Reply> App::handle(web::Request& req, unsigned version, Target target, Peer* peer) const {
  auto origin = req.header("Origin");
  bool allowed = origin && cors_->allowed(*origin);
  // All three marks make a preflight; an OPTIONS request lacking one of them goes on to the
  // routes. The test matches the one in before_body, which leaves such a request without a target.
  if (origin && req.method == "OPTIONS" && req.header("Access-Control-Request-Method")) {
    if (!allowed)
      co_return web::Response::with_body(400, "text/plain; charset=utf-8",
                                         "Origin is not allowed to make this request");
    auto r = web::Response::empty(200);
    r.headers.set("Access-Control-Allow-Origin", std::string(*origin));
    r.headers.set("Access-Control-Allow-Credentials", "true");
    // The method asked for is echoed without looking at the routes; the real request that follows
    // still meets them.
    r.headers.set("Access-Control-Allow-Methods", std::string(*req.header("Access-Control-Request-Method")));
    if (auto h = req.header("Access-Control-Request-Headers"))
      r.headers.set("Access-Control-Allow-Headers", std::string(*h));
    r.headers.set("Access-Control-Max-Age", "3600");
    // The answer repeats these three request headers, so a cache must keep replies to different
    // values apart.
    r.headers.set("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    co_return r;
  }
  auto resp = co_await with_session(req, version, std::move(target), peer);
  if (!resp) co_return std::nullopt;
  co_return with_cors(req.header("Origin"), std::move(*resp));
}

web::Response App::with_cors(std::optional<std::string_view> origin, web::Response resp) const {
  bool allowed = origin && cors_->allowed(*origin);
  if (allowed) {
    std::string expose;
    // The names are gathered before the CORS headers are added, so those do not list themselves.
    // Content-Type and ETag become "Content-Type, ETag".
    for (const auto& [n, v] : resp.headers.items()) {
      if (!expose.empty()) expose += ", ";
      expose += n;
    }
    resp.headers.set("Access-Control-Allow-Origin", std::string(*origin));
    resp.headers.set("Access-Control-Allow-Credentials", "true");
    if (!expose.empty()) resp.headers.set("Access-Control-Expose-Headers", std::move(expose));
  }
  // Set for a refused origin too: the reply without CORS headers also depends on the origin and
  // must not be reused for an allowed one.
  if (origin) resp.headers.set("Vary", "Origin");
  return resp;
}

namespace {
// What a routed request asks of the browser boundary.
cors::Kind kind_of(const web::Request& head, const std::optional<router::Scope::Target>& target) {
  // A request without a matched resource method counts as reading, since nothing it reaches is
  // marked as changing state.
  if (!target || !target->matched || !target->writes) return cors::Kind::Reading;
  // WritingGet takes in every method other than POST whose target writes, PUT and DELETE included.
  return head.method == "POST" ? cors::Kind::Writing : cors::Kind::WritingGet;
}

// Without a '?' the search gives npos and the whole target is kept; "/a?b=1" becomes "/a". The
// result points into the argument, which must outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }
}  // namespace

App::BeforeBody App::before_body(web::Request& head, bool has_body, unsigned version) const {
  BeforeBody out;
  const bool preflight = head.method == "OPTIONS" && head.header("Origin") &&
                         head.header("Access-Control-Request-Method");
  // Resolving changes nothing: the check below decides before any of it is served.
  if (!preflight) out.target.emplace(router_.resolve(head));
  // Its lines are limited by the client's address too: a client naming ever
  // new hosts or origins writes no more.
  const auto verdict = [&] {
    const orv_util::log::SourceScope source(head.peer);
    return cors_->check({version, head.headers.items()}, kind_of(head, out.target), *refusals_);
  }();
  // This leaves before the host is stored or a cookie opened, so a request for a foreign host
  // touches no session.
  if (verdict.refusal == cors::Verdict::Refusal::Host) {
    // The framing refusals' form; the server sends it with "Connection: close".
    out.refusal = web::Response::with_body(400, "text/plain; charset=utf-8", std::string(cors::kNotServed));
    return out;
  }
  // Must come before clear_tossed, which derives the cookie domain from this host.
  head.host = std::string(verdict.host);
  // Runs ahead of the origin refusal, so that tossed cookies are signed out and marked for
  // clearing even when the request is then refused.
  open_session(head, verdict);
  if (verdict.refusal == cors::Verdict::Refusal::Origin) {
    // The server sends it with "Connection: close".
    out.refusal = error::error_response(error::Error(error::ResponseError::Unauthorized));
    // A refusal sets no new session cookie, so the root one need not be kept.
    clear_tossed(head, *out.refusal, false);
    return out;
  }
  // The preflight test comes first because its target is empty and must not be dereferenced.
  if (preflight || !out.target->matched) return out;
  auto& target = *out.target;
  // Resolving has filled in the scope data, so this finds the body policy that applies to the
  // matched route.
  if (auto policy = head.app_data<web::BodyPolicy>()) out.limit = policy->limit;
  // The gate runs early for the sake of a body, which a refused client then need not send. Without
  // one it is left to dispatch, which skips it for requests admitted here.
  if (!has_body || !target.gate || !*target.gate) return out;
  orv_util::Status<error::Error> admitted = orv_util::Ok{};
  try {
    admitted = router::admit(head, target);
  } catch (const std::exception& e) {
    admitted = orv_util::err(error::Error::other(e.what()));
  }
  if (!admitted) {
    // The server sends it with "Connection: close".
    out.refusal = error::error_response(admitted.error());
    clear_tossed(head, *out.refusal, false);
    return out;
  }
  return out;
}

void App::open_session(web::Request& req, const cors::Verdict& verdict) const {
  req.cookies_tossed = !verdict.tossed.empty();
  if (req.cookies_tossed) sessions_->sign_out_all(verdict.tossed, req.app_data<jobs::Queue>());
  if (!verdict.cookie) return;
  // Set even when the cookie cannot be opened: with_session needs to know that the browser holds
  // one, to replace or clear it later.
  req.had_cookie = true;
  // A cookie that does not open leaves the request with the empty session it had.
  if (auto entries = sessions_->open(*verdict.cookie)) req.session = web::Session(std::move(entries));
}

void App::clear_tossed(const web::Request& req, web::Response& resp, bool keep_root) const {
  if (!req.cookies_tossed) return;
  // The cookies are added, not set, because a reply may carry several Set-Cookie headers.
  for (auto& c : session::clearing_cookies(cors::cookie_domain(req.host), path_of(req.target), keep_root))
    resp.headers.add("Set-Cookie", std::move(c));
}

asio::awaitable<App::Reply> App::with_session(web::Request& req, unsigned version, Target target, Peer* peer) const {
  // Taken before the handler runs, so the cookie sealed below is tied to the ledger as it stood
  // when the request began, not after a wait in a pool.
  const auto since = sessions_->ledger().stamp();
  const bool had_cookie = req.had_cookie;
  auto reply = co_await logged(req, version, std::move(target), peer);
  if (!reply) co_return reply;
  auto& resp = *reply;
  // A session changed to empty is sent when the browser had a cookie, since the old one must be
  // overwritten; without a cookie there is nothing to overwrite.
  const bool sets = req.session.state() == web::Session::State::Changed &&
                    (had_cookie || !req.session.entries().empty());
  // First: a new session cookie set after them replaces the one at /.
  clear_tossed(req, resp, sets);
  switch (req.session.state()) {
    case web::Session::State::Unchanged: break;
    case web::Session::State::Changed:
      // An empty session is no change for a request that came without a cookie.
      if (!sets) break;
      resp.headers.add("Set-Cookie", session::set_cookie(sessions_->seal(req.session.entries(), since)));
      break;
    case web::Session::State::Purged:
      // An empty value replaces the browser's cookie; a request that came without one gets no
      // header.
      if (had_cookie) resp.headers.add("Set-Cookie", session::set_cookie(""));
      break;
  }
  co_return reply;
}

asio::awaitable<App::Reply> App::logged(web::Request& req, unsigned version, Target target, Peer* peer) const {
  // With info lines switched off, the clock reads and the file size lookup are skipped.
  if (!ORV_LOG->should_log(spdlog::level::info)) co_return co_await route(req, std::move(target), peer);
  auto t0 = std::chrono::steady_clock::now();
  auto reply = co_await route(req, std::move(target), peer);
  // A request whose client went is answered to no one.
  if (!reply) co_return reply;
  auto& resp = *reply;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t size = resp.body.size();
  // A file reply is sized from the disk, as its content is not in the body. The error_code form
  // keeps a file that has vanished from throwing here.
  if (resp.file) {
    std::error_code ec;
    size = std::filesystem::file_size(*resp.file, ec);
  }
  const std::string_view referer = req.header("Referer").value_or("-");
  const std::string_view agent = req.header("User-Agent").value_or("-");
  log_access({req.peer, req.method, req.target, version, referer, agent}, resp.status, size, secs);
  co_return reply;
}

asio::awaitable<App::Reply> App::route(web::Request& req, Target target, Peer* peer) const {
  std::function<web::Finish()> work;
  try {
    // A target from before_body is used up here; without one the request is resolved now.
    auto t = target ? std::move(*target) : router_.resolve(req);
    // A handler that can take long, or one given a large body, runs on the
    // handler pool; the I/O thread goes on with other connections.
    if (handlers_ && t.handler && (t.lengthy || req.body_size() > web::kLengthyBody)) {
      // The work refers to `req` and `t` in this coroutine's frame, which holds because
      // run_lengthy does not return while the job can still run.
      auto result = co_await run_lengthy(
          req,
          [this, &req, &t]() -> web::HandlerResult {
            const orv_util::log::SourceScope source(req.peer);
            try {
              // Exceptions are caught on the pool thread, where the outer try of this coroutine
              // cannot reach them.
              return router_.dispatch(req, std::move(t));
            } catch (const std::exception& e) {
              return orv_util::err(error::Error::other(e.what()));
            }
          },
          peer);
      if (!result) co_return std::nullopt;
      co_return reply_of(std::move(*result));
    }
    // The lines the handler causes are limited by the client's address.
    auto l = [&] {
      // The scope sits in a lambda so that it ends before the next co_await, after which the
      // coroutine may go on on another thread.
      const orv_util::log::SourceScope source(req.peer);
      return router_.dispatch_later(req, std::move(t));
    }();
    // A synchronous handler has its result ready here; an asynchronous one leaves work, which goes
    // to the password pool.
    if (auto* now = std::get_if<web::HandlerResult>(&l)) co_return reply_of(std::move(*now));
    // The address is copied and the log scope opened anew because this runs on a pool thread.
    work = [w = std::move(std::get<web::Deferred>(l).work), peer = req.peer] {
      const orv_util::log::SourceScope source(peer);
      return w();
    };
  } catch (const std::exception& e) {
    co_return error::error_response(error::Error::other(e.what()));
  }
  // Refused before its work runs: no account read, nothing counted or recorded.
  auto finish = co_await run_later(req.peer, std::move(work));
  // Empty means that the password pool refused the request, which is told to try again after a
  // second.
  if (!finish) co_return too_many();
  try {
    auto result = [&] {
      const orv_util::log::SourceScope source(req.peer);
      // The last step gets the request itself, and runs back in this coroutine instead of on the
      // pool thread.
      return (*finish)(req);
    }();
    co_return reply_of(std::move(result));
  } catch (const std::exception& e) {
    co_return error::error_response(error::Error::other(e.what()));
  }
}

asio::awaitable<std::optional<web::HandlerResult>> App::run_lengthy(web::Request& req,
                                                                    std::function<web::HandlerResult()> work,
                                                                    Peer* peer) const {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  if (!req.principal) req.principal = principal_of(req);
  // Room for one message lets the pool report the end even while nobody is receiving. The callback
  // shares the channel, so it stays valid if this coroutine finishes first.
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  // Set before `done` is sent: the wait that lost to the peer's end may have
  // taken the message.
  auto over = std::make_shared<std::atomic<bool>>(false);
  std::optional<web::HandlerResult> result;
  // `result` and `work` are captured by reference, so each way out below must come after the job
  // has ended or been dropped.
  auto job = handlers_->submit(
      *req.principal, req.reply_memory, [&result, &work] { result.emplace(work()); },
      [done, over](bool) {
        over->store(true);
        done->try_send(boost::system::error_code{});
      },
      [peer]() { return peer && peer->gone(); });
  if (!peer) {
    co_await done->async_receive(tuple);
    // Still empty when the job was dropped without running, as when the pool stops.
    co_return result;
  }
  // The first of the two to finish cancels the other; index 0 is the job's end, index 1 the
  // client's.
  auto first = co_await (done->async_receive(tuple) || peer->ended());
  if (first.index() == 0) co_return result;
  // The client went: not started, the handler never runs; started, it runs
  // to its end (it may have begun to change state), but is answered to no one.
  handlers_->withdraw(job);
  // A job dropped while waiting has called back inside withdraw, so `over` is set and there is
  // nothing to wait for. A running one must be awaited, as it still uses the request and the
  // locals here.
  if (!over->load()) co_await done->async_receive(tuple);
  co_return std::nullopt;
}

asio::awaitable<std::optional<web::Finish>> App::run_later(const std::string& address,
                                                           std::function<web::Finish()> work) const {
  // Without a pool the work runs at once on the calling thread and is never refused.
  if (!hashes_) co_return finish_of(work);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<web::Finish>)>(
      [this, &address, &work](auto handler) {
        // Shared, as the pool's call is copyable; the reply goes on on the
        // connection's own executor.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The pool may call back during submit itself or later from one of its threads. `address`
        // and `work` are referred to just while this starts, and the work is moved into the
        // callback that outlives it.
        hashes_->submit(address, [h, work = std::move(work)](bool admitted) {
          // Stays empty for a refused request, which route turns into a 429.
          std::optional<web::Finish> finish;
          if (admitted) finish = finish_of(work);
          auto ex = asio::get_associated_executor(*h);
          // Posting keeps the coroutine from resuming inside submit or on the pool's thread.
          asio::post(ex, [h, finish = std::move(finish)]() mutable { std::move (*h)(std::move(finish)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace orv_app_lib::server
