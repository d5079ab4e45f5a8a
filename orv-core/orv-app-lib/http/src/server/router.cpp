/*
 * Turns a request's method and path into a target, then runs it. Scopes form a tree: each strips
 * its prefix and tries its entries in the order they were registered, and the first entry whose
 * pattern or prefix fits settles the outcome, even if that is a 404 or 405. Resolving also fills
 * the request's path parameters and its list of scope data. Dispatch then runs the gate, unless
 * the request was admitted before, and the handler. Targets point into the tree, so it must
 * outlive them and gain no routes while they are in use.
 */
#include "orv_app_lib/server/router.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv_app_lib::server::router {

using web::AppData;
using web::AsyncHandler;
using web::Deferred;
using web::Gate;
using web::Handler;
using web::HandlerResult;
using web::Later;
using web::Request;
using web::Response;

// `kind` tells which of the other fields count: `scope` for a nested scope, `pattern` and
// `methods` for a resource, `pattern` and `service` for a service.
struct Scope::Entry {
  enum class Kind { Scope, Resource, Service } kind;
  std::unique_ptr<Scope> scope;
  std::string pattern;  // resource pattern or service prefix
  struct Method {
    std::string name;
    Handler handler;
    Gate gate;
    web::Writes writes;
    // When set, this is used in place of `handler`, which route_later leaves empty.
    AsyncHandler later;
    bool lengthy = false;
  };
  std::vector<Method> methods;
  Handler service;
};

// Matches whole segments: "/api/" fits "/api" with rest "" and "/api/x" with rest "/x", but not
// "/apix". An empty prefix or "/" fits a path that is empty or starts with a slash.
bool prefix_matches(std::string_view prefix, std::string_view path, std::string_view* rest) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (path.substr(0, prefix.size()) != prefix) return false;
  auto r = path.substr(prefix.size());
  if (!r.empty() && r.front() != '/') return false;
  if (rest) *rest = r;
  return true;
}

// "/u/{id}/f/{p:.*}" on "/u/7/f/a/b" yields id=7 and p=a/b. Literal characters must match exactly
// and the whole path must be used up.
bool pattern_matches(std::string_view pattern, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) {
  size_t pi = 0, si = 0;
  // A failed match cuts the list back to this length, so half-matched patterns leave no parameters
  // for the next entry to inherit.
  size_t mark = params ? params->size() : 0;
  auto fail = [&] {
    if (params) params->resize(mark);
    return false;
  };
  while (pi < pattern.size()) {
    if (pattern[pi] == '{') {
      size_t close = pattern.find('}', pi);
      if (close == std::string_view::npos) return fail();
      auto spec = pattern.substr(pi + 1, close - pi - 1);
      auto colon = spec.find(':');
      auto name = spec.substr(0, colon);
      bool tail = colon != std::string_view::npos && spec.substr(colon + 1) == ".*";
      // A ".*" parameter takes the rest of the path, slashes included, and may be empty. A plain
      // one ends at the next slash and must hold at least one character. A pattern of any other
      // kind after the colon is treated as plain.
      size_t end = tail ? path.size() : path.find('/', si);
      if (end == std::string_view::npos) end = path.size();
      if (!tail && end == si) return fail();
      if (params) params->emplace_back(std::string(name), std::string(path.substr(si, end - si)));
      si = end;
      pi = close + 1;
    } else {
      if (si >= path.size() || path[si] != pattern[pi]) return fail();
      ++si;
      ++pi;
    }
  }
  if (si != path.size()) return fail();
  return true;
}

Scope::Scope(std::string prefix) : prefix_(std::move(prefix)) {}
Scope::~Scope() = default;

Scope& Scope::scope(std::string prefix) {
  auto e = std::make_unique<Entry>();
  e->kind = Entry::Kind::Scope;
  e->scope = std::make_unique<Scope>(std::move(prefix));
  Scope& s = *e->scope;
  entries_.push_back(std::move(e));
  return s;
}

Scope& Scope::route(std::string_view method, std::string pattern, Handler h, Gate gate, web::Writes writes) {
  // A POST counts as a write whatever the caller passed in.
  if (method == "POST") writes = [](const Request&) { return true; };
  // Methods for an identical pattern share one entry. In separate entries the first would answer
  // 405 for the methods held by the second, as resolving stops at the first pattern that fits.
  for (auto& e : entries_)
    if (e->kind == Entry::Kind::Resource && e->pattern == pattern) {
      e->methods.push_back({std::string(method), std::move(h), std::move(gate), std::move(writes)});
      return *this;
    }
  auto e = std::make_unique<Entry>();
  e->kind = Entry::Kind::Resource;
  e->pattern = std::move(pattern);
  e->methods.push_back({std::string(method), std::move(h), std::move(gate), std::move(writes)});
  entries_.push_back(std::move(e));
  return *this;
}

Scope& Scope::route_later(std::string_view method, std::string pattern, AsyncHandler h, Gate gate, web::Writes writes) {
  // Copied because `pattern` is moved away before the entry is looked up again.
  const std::string key = pattern;
  // Registers an empty handler first. As route appends, the method just added is the last one of
  // its entry, which is where `later` goes.
  route(method, std::move(pattern), Handler{}, std::move(gate), std::move(writes));
  for (auto& e : entries_)
    if (e->kind == Entry::Kind::Resource && e->pattern == key) e->methods.back().later = std::move(h);
  return *this;
}

Scope& Scope::route(std::string_view method, std::string pattern, web::Route r) {
  const std::string key = pattern;
  if (r.later)
    route_later(method, std::move(pattern), std::move(r.later), std::move(r.gate), std::move(r.writes));
  else
    route(method, std::move(pattern), std::move(r.handler), std::move(r.gate), std::move(r.writes));
  for (auto& e : entries_)
    if (e->kind == Entry::Kind::Resource && e->pattern == key) {
      e->methods.back().lengthy = r.lengthy;
      break;
    }
  return *this;
}

Scope& Scope::service(std::string prefix, Handler h) {
  auto e = std::make_unique<Entry>();
  e->kind = Entry::Kind::Service;
  e->pattern = std::move(prefix);
  e->service = std::move(h);
  entries_.push_back(std::move(e));
  return *this;
}

Scope& Scope::default_service(Handler h) {
  default_ = std::move(h);
  return *this;
}

std::optional<Scope::Target> Scope::resolve_in(Request& req, std::string_view rest, const Handler* inherited) const {
  // The nearest default wins: a scope without one of its own passes on what it inherited.
  const Handler* dflt = default_ ? &default_ : inherited;
  // Inserted at the front, so the innermost scope's data comes first. The request holds a pointer,
  // not a copy.
  req.data.insert(req.data.begin(), &data_);
  for (const auto& e : entries_) {
    switch (e->kind) {
      case Entry::Kind::Scope: {
        std::string_view inner;
        if (!prefix_matches(e->scope->prefix_, rest, &inner)) break;
        auto r = e->scope->resolve_in(req, inner, dflt);
        if (r) return r;
        // Once the prefix fits, later siblings are not tried, even when nothing inside matched.
        // The inner scope's default answers, else the inherited one, else a 404.
        const Handler* d = e->scope->default_ ? &e->scope->default_ : dflt;
        if (d) return Target{d, nullptr, std::nullopt, false};
        return Target{nullptr, nullptr, Response::empty(404), false};
      }
      case Entry::Kind::Resource: {
        if (!pattern_matches(e->pattern, rest, &req.params)) break;
        for (const auto& m : e->methods)
          if (m.name == req.method)
            return Target{m.later ? nullptr : &m.handler, &m.gate,  std::nullopt, true, m.writes && m.writes(req),
                          m.later ? &m.later : nullptr,   m.lengthy};
        // The path is known but the method is not: the 405 lists the registered methods, such as
        // "GET, POST", and later entries are not tried.
        std::string allow;
        for (const auto& m : e->methods) {
          if (!allow.empty()) allow += ", ";
          allow += m.name;
        }
        auto resp = Response::empty(405);
        resp.headers.set("Allow", std::move(allow));
        return Target{nullptr, nullptr, std::move(resp), false};
      }
      case Entry::Kind::Service: {
        std::string_view tail;
        if (!prefix_matches(e->pattern, rest, &tail)) break;
        // The tail keeps its leading slash: prefix "/files" on "/files/a" gives "/a".
        req.params.emplace_back("tail", std::string(tail));
        return Target{&e->service, nullptr, std::nullopt, true};
      }
    }
  }
  // On a miss this level takes its own data off again, so the list matches the scopes still being
  // searched.
  req.data.erase(req.data.begin());
  return std::nullopt;
}

Scope::Target Scope::resolve(Request& req) const {
  // One scope's data per level; routes seldom nest deeper.
  req.data.reserve(4);
  std::string_view rest;
  if (prefix_matches(prefix_, req.path, &rest)) {
    if (auto r = resolve_in(req, rest, nullptr)) return std::move(*r);
  }
  if (default_) return Target{&default_, nullptr, std::nullopt, false};
  return Target{nullptr, nullptr, Response::empty(404), false};
}

orv_util::Status<error::Error> admit(Request& req, const Scope::Target& t) {
  // The gate fills a fresh set of data, which is attached to the request only once the gate has
  // passed. A refusal leaves `admitted` unset.
  auto found = std::make_shared<AppData>();
  if (t.gate && *t.gate) {
    auto r = (*t.gate)(req, *found);
    if (!r) return r;
  }
  req.admitted = std::move(found);
  return orv_util::Ok{};
}

HandlerResult Scope::dispatch(Request& req) const { return dispatch(req, resolve(req)); }

HandlerResult Scope::dispatch(Request& req, Target t) const {
  auto l = dispatch_later(req, std::move(t));
  if (auto* now = std::get_if<HandlerResult>(&l)) return std::move(*now);
  // Deferred work runs right here on the calling thread, so the caller gets its result directly.
  return std::get<Deferred>(l).work()(req);
}

Later Scope::dispatch_later(Request& req, Target t) const {
  // A target with neither kind of handler carries a ready reply, such as a 404 or 405.
  if (!t.handler && !t.later) return HandlerResult(std::move(*t.reply));
  // Without a gate there is nothing to admit: the scopes' data serve.
  if (!req.admitted && t.gate && *t.gate) {
    auto admitted = admit(req, t);
    if (!admitted) return HandlerResult(orv_util::err(std::move(admitted).error()));
  }
  if (t.later) return (*t.later)(req);
  return (*t.handler)(req);
}

}  // namespace orv_app_lib::server::router
