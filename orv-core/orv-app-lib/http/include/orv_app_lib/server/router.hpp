#pragma once
// The router: scopes by prefix, resources by path pattern, handlers with
// typed extractors (web/handler.hpp).
//
//   api.post("/device/add/{user_id}", [](Request& r, Json<AddDevice> body) { ... });
//
// Within a scope the first entry that takes the path wins: a sub-scope whose
// prefix matches, a resource whose pattern matches (a method it lacks is 405
// with Allow), or a mounted service. A scope that takes a path but has no
// match inside answers with its default service (404, empty body).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_app_lib/web/http.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::server::router {

class Scope {
 public:
  explicit Scope(std::string prefix = "");
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // A nested scope, added after the entries already present.
  Scope& scope(std::string prefix);
  // A resource method; a pattern seen before in this scope joins its resource.
  // A POST method changes state, another one when its `writes` says so
  // (Target::writes).
  Scope& route(std::string_view method, std::string pattern, web::Handler h, web::Gate gate = {},
               web::Writes writes = {});
  // The asynchronous form of a resource method.
  Scope& route_later(std::string_view method, std::string pattern, web::AsyncHandler h, web::Gate gate = {},
                     web::Writes writes = {});
  Scope& route(std::string_view method, std::string pattern, web::Route r);
  template <class F>
  Scope& get(std::string pattern, F f) {
    return route("GET", std::move(pattern), web::handler(std::move(f)));
  }
  template <class F>
  Scope& post(std::string pattern, F f) {
    return route("POST", std::move(pattern), web::handler(std::move(f)));
  }
  template <class F>
  Scope& post_later(std::string pattern, F f) {
    return route_later("POST", std::move(pattern), web::later_handler(std::move(f)));
  }
  template <class F>
  Scope& put(std::string pattern, F f) {
    return route("PUT", std::move(pattern), web::handler(std::move(f)));
  }
  template <class F>
  Scope& del(std::string pattern, F f) {
    return route("DELETE", std::move(pattern), web::handler(std::move(f)));
  }
  // A service that takes every path under the prefix (the remainder is in
  // the request's "tail" parameter).
  Scope& service(std::string prefix, web::Handler h);
  // The reply for paths this scope takes but none of its entries match.
  Scope& default_service(web::Handler h);

  web::AppData& data() { return data_; }
  const std::string& prefix() const { return prefix_; }

  // Where a request goes: the handler of a matched resource method or
  // service, or else a default service or a fixed reply (404, 405). Fills the
  // request's path parameters and scope data as for dispatch.
  struct Target {
    const web::Handler* handler = nullptr;
    const web::Gate* gate = nullptr;  // of a matched resource method; may be empty
    std::optional<web::Response> reply;
    bool matched = false;
    bool writes = false;                       // a resource method that changes state, for this request
    const web::AsyncHandler* later = nullptr;  // in place of `handler`: the asynchronous form
    bool lengthy = false;                      // its handler runs on the handler pool
  };
  Target resolve(web::Request& req) const;
  // Routes a request whose path is `path`; the gate runs first unless the
  // request was admitted already.
  web::HandlerResult dispatch(web::Request& req) const;
  // The same for a request `resolve` has taken to `t` already; the work an
  // asynchronous handler leaves runs here, on the caller's thread.
  web::HandlerResult dispatch(web::Request& req, Target t) const;
  // The same, leaving an asynchronous handler's work to the caller.
  web::Later dispatch_later(web::Request& req, Target t) const;

 private:
  struct Entry;
  std::optional<Target> resolve_in(web::Request& req, std::string_view rest,
                                   const web::Handler* inherited_default) const;
  std::string prefix_;
  web::AppData data_;
  std::vector<std::unique_ptr<Entry>> entries_;
  web::Handler default_;
};

using Router = Scope;

// Runs the target's gate on a resolved request and sets `admitted`; an error
// leaves the request as it was.
orv_util::Status<error::Error> admit(web::Request& req, const Scope::Target& t);

// True when a prefix takes the path ("/api" takes "/api" and "/api/x",
// not "/apix"); the remainder is returned through `rest`.
bool prefix_matches(std::string_view prefix, std::string_view path, std::string_view* rest);

// Matches "/a/{id}/b" against a path; {name:.*} takes the rest.
bool pattern_matches(std::string_view pattern, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params);

}  // namespace orv_app_lib::server::router
