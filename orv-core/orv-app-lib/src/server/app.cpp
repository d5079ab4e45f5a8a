/*
 * Takes a request from its head to its finished response. before_body() works on the head alone:
 * it resolves the route and can refuse before the body is dealt with. handle() answers CORS
 * preflights itself and sends the rest down through with_session(), logged() and route(), so the
 * session cookie is added to the handler's response first and the CORS headers last. The two
 * stages share the resolved target and the session kept in the request, which is opened once.
 */
#include "app.hpp"

#include <spdlog/spdlog.h>

#include <boost/beast/core/string.hpp>

#include <chrono>
#include <string_view>
#include <vector>

#include "orv_app_lib/web/request/render.hpp"
#include "orv_util/log.hpp"
#include "orv_util/unescape.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server {

App::App(std::shared_ptr<const session::Sessions> sessions, std::shared_ptr<const cors::AllowList> cors,
         std::shared_ptr<orv_util::RateLimit> refusals)
    : sessions_(std::move(sessions)), cors_(std::move(cors)), refusals_(std::move(refusals)) {
  if (!refusals_) refusals_ = std::make_shared<orv_util::RateLimit>(1, std::chrono::seconds(1));
  router_.default_service([](web::Request&) -> web::HandlerResult { return web::Response::empty(404); });
}

void log_access(const AccessLine& line, int status, std::uint64_t size, double secs) {
  // The version is major times ten plus minor, so 11 prints as HTTP/1.1.
  ORV_LOG->info("{} \"{} {} HTTP/{}.{}\" {} {} \"{}\" \"{}\" {:.6f}", line.peer, line.method, line.target,
                line.version / 10, line.version % 10, status, size, line.referer, line.user_agent, secs);
}

// A preflight is answered before routing and sessions, so it reaches no handler. Another request
// runs even when its origin is not on the list; its response then lacks the headers that let the
// page read it.
web::Response App::handle(web::Request& req, unsigned version, Target target) const {
  auto origin = req.header("Origin");
  bool allowed = origin && cors_->allowed(*origin);
  if (origin && req.method == "OPTIONS" && req.header("Access-Control-Request-Method")) {
    if (!allowed)
      return web::Response::with_body(400, "text/plain; charset=utf-8", "Origin is not allowed to make this request");
    auto r = web::Response::empty(200);
    // Browsers do not accept "*" together with credentials, so the origin itself is sent back.
    r.headers.set("Access-Control-Allow-Origin", std::string(*origin));
    r.headers.set("Access-Control-Allow-Credentials", "true");
    r.headers.set("Access-Control-Allow-Methods", std::string(*req.header("Access-Control-Request-Method")));
    if (auto h = req.header("Access-Control-Request-Headers"))
      r.headers.set("Access-Control-Allow-Headers", std::string(*h));
    r.headers.set("Access-Control-Max-Age", "3600");
    r.headers.set("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    return r;
  }
  return with_cors(origin, with_session(req, version, std::move(target)));
}

web::Response App::with_cors(std::optional<std::string_view> origin, web::Response resp) const {
  bool allowed = origin && cors_->allowed(*origin);
  if (allowed) {
    // Collected before the CORS headers are set, so that the list names only headers the response
    // already had, as in "Content-Type, Set-Cookie".
    std::string expose;
    for (const auto& [n, v] : resp.headers.items()) {
      if (!expose.empty()) expose += ", ";
      expose += n;
    }
    resp.headers.set("Access-Control-Allow-Origin", std::string(*origin));
    resp.headers.set("Access-Control-Allow-Credentials", "true");
    if (!expose.empty()) resp.headers.set("Access-Control-Expose-Headers", std::move(expose));
  }
  // Set for an origin that is not allowed too, since a cache must not reuse that response for one
  // that is.
  if (origin) resp.headers.set("Vary", "Origin");
  return resp;
}

// A preflight returns without a target, since handle() answers it unrouted; an unmatched route or
// a refused origin returns before a limit is set. The gate is run here only when there is a body.
App::BeforeBody App::before_body(web::Request& head, bool has_body) const {
  BeforeBody out;
  if (head.method == "OPTIONS" && head.header("Origin") && head.header("Access-Control-Request-Method")) return out;
  auto& target = out.target.emplace(router_.resolve(head));
  if (!target.matched) return out;
  if (target.writes)
    if (auto refusal = refuse_origin(head)) {
      out.refusal = std::move(refusal);
      return out;
    }
  if (auto policy = head.app_data<web::BodyPolicy>()) out.limit = policy->limit;
  if (!has_body || !target.gate || !*target.gate) return out;
  // Must come before web::admit(), which is given the same head; with_session() later finds
  // session_opened set and does not open it again.
  open_session(head);
  orv_util::Status<error::Error> admitted = orv_util::Ok{};
  try {
    admitted = web::admit(head, target);
  } catch (const std::exception& e) {
    admitted = orv_util::err(error::Error::other(e.what()));
  }
  if (!admitted) {
    // The server sends it with "Connection: close".
    out.refusal = error::error_response(admitted.error());
    return out;
  }
  return out;
}

// Judges all the Origin headers, not just one. Only the log lines are rate-limited, keyed by
// origin; the refusal itself is returned each time.
std::optional<web::Response> App::refuse_origin(const web::Request& head) const {
  std::vector<std::string_view> origins;
  for (const auto& [name, value] : head.headers.items())
    if (boost::beast::iequals(name, "Origin")) origins.push_back(value);
  auto origin = cors_->refused(origins, head.header("Sec-Fetch-Site"), head.header("Host"));
  if (!origin) return std::nullopt;
  const auto verdict = refusals_->admit(*origin);
  if (verdict.left_out > 0)
    ORV_LOG->warn("{} refusals of origin {} left out", verdict.left_out, orv_util::unescape::quoted(*origin));
  if (verdict.pass) ORV_LOG->warn("Refused request from origin {}", orv_util::unescape::quoted(*origin));
  // The server sends it with "Connection: close".
  return error::error_response(error::Error(error::ResponseError::Unauthorized));
}

// Tells whether the request carried a session cookie, not whether it could be opened: a cookie
// that sessions_ turns down still gives true and leaves req.session as it was. Later calls repeat
// the first answer.
bool App::open_session(web::Request& req) const {
  if (req.session_opened) return req.had_cookie;
  req.session_opened = true;
  auto c = req.header("Cookie");
  if (!c) return false;
  auto v = session::cookie_value(*c, session::kCookieName);
  if (!v) return false;
  req.had_cookie = true;
  if (auto entries = sessions_->open(*v)) req.session = web::Session(std::move(entries));
  return true;
}

web::Response App::with_session(web::Request& req, unsigned version, Target target) const {
  const auto since = sessions_->ledger().stamp();
  const bool had_cookie = open_session(req);
  auto resp = logged(req, version, std::move(target));
  switch (req.session.state()) {
    case web::Session::State::Unchanged: break;
    case web::Session::State::Changed:
      // An empty session is no change for a request that came without a cookie.
      if (!had_cookie && req.session.entries().empty()) break;
      resp.headers.add("Set-Cookie", session::set_cookie(sessions_->seal(req.session.entries(), since)));
      break;
    case web::Session::State::Purged:
      if (had_cookie) resp.headers.add("Set-Cookie", session::set_cookie(""));
      break;
  }
  return resp;
}

web::Response App::logged(web::Request& req, unsigned version, Target target) const {
  // Without info logging neither the clock nor the file size is read. The time covers routing and
  // the handler, not sealing the session or sending the response.
  if (!ORV_LOG->should_log(spdlog::level::info)) return route(req, std::move(target));
  auto t0 = std::chrono::steady_clock::now();
  auto resp = route(req, std::move(target));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t size = resp.body.size();
  if (resp.file) {
    std::error_code ec;
    size = std::filesystem::file_size(*resp.file, ec);
  }
  const std::string_view referer = req.header("Referer").value_or("-");
  const std::string_view agent = req.header("User-Agent").value_or("-");
  log_access({req.peer, req.method, req.target, version, referer, agent}, resp.status, size, secs);
  return resp;
}

// Turns errors and standard exceptions into responses, so the cookie and CORS steps of the callers
// still run. A target from before_body() is reused; without one the router is given the request
// alone.
web::Response App::route(web::Request& req, Target target) const {
  try {
    auto r = target ? router_.dispatch(req, std::move(*target)) : router_.dispatch(req);
    if (!r) return error::error_response(r.error());
    return std::move(*r);
  } catch (const std::exception& e) {
    return error::error_response(error::Error::other(e.what()));
  }
}

}  // namespace orv_app_lib::server
