#pragma once
// One application instance: cross-origin handling, cookie session, request
// logger and routes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_app_lib/server/cors.hpp"
#include "orv_app_lib/server/handler_pool.hpp"
#include "orv_app_lib/server/hash_pool.hpp"
#include "orv_app_lib/server/router.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_util/rate_limit.hpp"

namespace orv_app_lib::server {

// The request line and headers of one access-log line.
struct AccessLine {
  std::string_view peer;
  std::string_view method;
  std::string_view target;
  unsigned version = 11;        // HTTP major * 10 + minor
  std::string_view referer;     // "-" when absent
  std::string_view user_agent;  // "-" when absent
};

// Logs one request at info level:
// <peer> "<method> <target> HTTP/<v>" <status> <size> "<referer>" "<agent>" <secs>.
// Every request with a parsed request line that is answered passes here
// once, wherever it is answered (not one whose client went first).
void log_access(const AccessLine& line, int status, std::uint64_t size, double secs);

// The client's end of a request's connection, watched while the request
// waits for the handler pool and while its handler runs there.
class Peer {
 public:
  virtual ~Peer() = default;
  // Completes once the client has closed or reset the connection, or when
  // the wait is cancelled.
  virtual boost::asio::awaitable<void> ended() = 0;
  // Whether it has, now; from any thread while the request lives.
  virtual bool gone() const = 0;
};

// The principal of a request whose session is open: its sign-in's account
// and id, else its client's address.
web::Principal principal_of(const web::Request& req);

class App {
 public:
  // `refusals` limits the log lines of refused hosts and origins (shared by
  // the workers); `hashes`: where the work of asynchronous handlers runs;
  // `handlers`: where lengthy handlers run. Without them, on the caller's
  // thread.
  App(std::shared_ptr<const session::Sessions> sessions, std::shared_ptr<const cors::AllowList> cors,
      std::shared_ptr<orv_util::RateLimit> refusals = nullptr, std::shared_ptr<HashPool> hashes = nullptr,
      std::shared_ptr<HandlerPool> handlers = nullptr);
  router::Router& router() { return router_; }
  // `version` is the request's HTTP version (major * 10 + minor), for the
  // access log; `target`, where `before_body` took the request. The
  // coroutine waits for an asynchronous or lengthy handler's work without
  // blocking. None when `peer` ended before the handler started, or while it
  // ran on the handler pool: there is no one to answer.
  boost::asio::awaitable<std::optional<web::Response>> handle(web::Request& req, unsigned version = 11,
                                                              std::optional<router::Scope::Target> target = std::nullopt,
                                                              Peer* peer = nullptr) const;

  // The step between a request's headers and its body, which every request
  // passes before `handle`. `head` carries the headers only; `has_body`: a
  // body is announced (length above 0, or chunked); `version` as for
  // `handle`. The browser boundary's check (cors::AllowList::check) decides
  // here; then `head` keeps the checked host and the opened session. A
  // request with a body passes its route's gate here, and `head` keeps what
  // the gate admitted for `handle`; one without passes the gate with its
  // handler.
  struct BeforeBody {
    std::optional<web::Response> refusal;         // sent instead, the body left unread
    std::optional<uint64_t> limit;                // the route's own body limit
    std::optional<router::Scope::Target> target;  // where the request goes, for `handle`
  };
  BeforeBody before_body(web::Request& head, bool has_body, unsigned version = 11) const;

  // The CORS headers of a reply to a request whose Origin is `origin`. Every
  // reply to a request whose head was read passes here, refusals included.
  web::Response with_cors(std::optional<std::string_view> origin, web::Response resp) const;
  // The headers that clear the session cookies of a request that carried
  // several, on every reply to it; without the one a new session cookie
  // replaces when `keep_root`.
  void clear_tossed(const web::Request& req, web::Response& resp, bool keep_root) const;

 private:
  // Opens the one session cookie the check found; of several, the sessions end.
  void open_session(web::Request& req, const cors::Verdict& verdict) const;
  using Target = std::optional<router::Scope::Target>;
  using Reply = std::optional<web::Response>;
  boost::asio::awaitable<Reply> with_session(web::Request& req, unsigned version, Target target, Peer* peer) const;
  boost::asio::awaitable<Reply> logged(web::Request& req, unsigned version, Target target, Peer* peer) const;
  boost::asio::awaitable<Reply> route(web::Request& req, Target target, Peer* peer) const;
  // The work on the pool, in the turn of the request's address; nothing when
  // the pool refused it.
  boost::asio::awaitable<std::optional<web::Finish>> run_later(const std::string& address,
                                                               std::function<web::Finish()> work) const;
  // The handler on the handler pool, in the request's turn; nothing when
  // `peer` ended first.
  boost::asio::awaitable<std::optional<web::HandlerResult>> run_lengthy(web::Request& req,
                                                                        std::function<web::HandlerResult()> work,
                                                                        Peer* peer) const;

  std::shared_ptr<const session::Sessions> sessions_;
  std::shared_ptr<const cors::AllowList> cors_;
  std::shared_ptr<orv_util::RateLimit> refusals_;
  std::shared_ptr<HashPool> hashes_;
  std::shared_ptr<HandlerPool> handlers_;
  router::Router router_;
};

}  // namespace orv_app_lib::server
