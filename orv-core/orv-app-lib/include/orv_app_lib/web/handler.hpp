#pragma once
// What a route's handler deals in: its result, its gate, body limits, and the
// typed extractors that read a request before the handler runs.
//
//   handler([](Request& r, Json<AddDevice> body) { ... });

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/json/json.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/codec.hpp"
#include "orv_app_lib/web/http.hpp"
#include "orv_app_lib/web/json_body.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web {

using HandlerResult = orv_util::Result<Response, error::Error>;
using Handler = std::function<HandlerResult(Request&)>;
// A route's access decision, made on the path and headers before the body is
// read: an error refuses the request; what it puts in `found` reaches the
// handler through Request::app_data.
using Gate = std::function<orv_util::Status<error::Error>(const Request& head, AppData& found)>;
// The asynchronous form, for a handler whose costly part must not run on the
// HTTP worker: it answers at once, or leaves `work`, which runs on the
// server's pool of password computations while the connection waits without
// blocking its worker. `work` must not touch the request; what it returns
// completes the reply on the worker, with the request. A request the pool
// refuses is answered 429 instead and `work` never runs.
using Finish = std::function<HandlerResult(Request&)>;
struct Deferred {
  std::function<Finish()> work;
};
using Later = std::variant<HandlerResult, Deferred>;
using AsyncHandler = std::function<Later(Request&)>;
// Whether a request of a route changes state, decided on its head (path and
// query) before the body is read.
using Writes = std::function<bool(const Request& head)>;
// A handler and the gate in front of it; `later` in place of `handler` for
// the asynchronous form. `writes`: when a method other than POST changes
// state (every POST route does). `lengthy`: the handler can take long (a
// process, a kill, a whole file or stored record, a large reply): it runs on
// the server's handler pool, never on an I/O thread, as does any handler of
// a request whose body is larger than kLengthyBody.
struct Route {
  Handler handler;
  Gate gate;
  AsyncHandler later;
  Writes writes;
  bool lengthy = false;
};
inline constexpr uint64_t kLengthyBody = 256 * 1024;

// Body limits registered as application data.
struct JsonConfig {
  uint64_t limit = 8'000'000;
};
struct FormConfig {
  uint64_t limit = 8'000'000;
};
struct PayloadConfig {
  uint64_t limit = 8'000'000;
};

// Registered on a scope, read once a request's headers are in and before its
// body is: a tighter body limit for the scope's routes.
struct BodyPolicy {
  std::optional<uint64_t> limit;
};

// An extractor's refusal: the reply sent instead of running the handler.
struct Rejection {
  uint16_t status = 400;
  std::string message;
  Response response() const;
};

// Decoders of typed bodies and queries. A JSON body is read with the record
// toolkit (or the type's static `from_json(std::string_view)`); a query with
// the type's static `from_query(const QueryPairs&)`; both give
// Result<T, std::string>. Specialise for other types.
template <class T, class = void>
struct JsonDecode {
  static orv_util::Result<T, std::string> decode(std::string_view text) {
    if constexpr (requires { T::from_json(text); }) {
      return T::from_json(text);
    } else {
      return read_json_body<T>(text);
    }
  }
};
template <class T, class = void>
struct QueryDecode {
  static orv_util::Result<T, std::string> decode(const QueryPairs& q) { return T::from_query(q); }
};
template <>
struct QueryDecode<QueryPairs> {
  static orv_util::Result<QueryPairs, std::string> decode(const QueryPairs& q) { return q; }
};
template <>
struct JsonDecode<std::string> {
  // The body as validated JSON text.
  static orv_util::Result<std::string, std::string> decode(std::string_view text);
};
template <>
struct JsonDecode<common::json::Json> {
  // The body as a parsed document, for a handler that reads it more than one way.
  static orv_util::Result<common::json::Json, std::string> decode(std::string_view text);
};

template <class T>
struct Json {
  T value;
  T* operator->() { return &value; }
  T& operator*() { return value; }
};
template <class T>
struct Query {
  T value;
  T* operator->() { return &value; }
  T& operator*() { return value; }
};
template <class T>
struct Form {
  T value;
  T* operator->() { return &value; }
  T& operator*() { return value; }
};
// The request body as text (raw body limit).
struct Bytes {
  std::string value;
};

// Checks behind the extractors, usable directly in handlers.
orv_util::Result<std::string_view, Rejection> json_body(const Request& req);
orv_util::Result<std::string_view, Rejection> form_body(const Request& req);
orv_util::Result<std::string_view, Rejection> raw_body(const Request& req);

template <class X>
struct Extract;

template <class T>
struct Extract<Json<T>> {
  static orv_util::Result<Json<T>, Rejection> from(Request& req) {
    auto body = json_body(req);
    if (!body) return orv_util::err(body.error());
    auto v = JsonDecode<T>::decode(*body);
    if (!v) return orv_util::err(Rejection{400, "Json deserialize error: " + v.error()});
    return Json<T>{std::move(*v)};
  }
};
template <class T>
struct Extract<Query<T>> {
  static orv_util::Result<Query<T>, Rejection> from(Request& req) {
    auto v = QueryDecode<T>::decode(decode_query(req.query));
    if (!v) return orv_util::err(Rejection{400, "Query deserialize error: " + v.error()});
    return Query<T>{std::move(*v)};
  }
};
template <class T>
struct Extract<Form<T>> {
  static orv_util::Result<Form<T>, Rejection> from(Request& req) {
    auto body = form_body(req);
    if (!body) return orv_util::err(body.error());
    auto v = QueryDecode<T>::decode(decode_query(*body));
    if (!v) return orv_util::err(Rejection{400, "Parse error: " + v.error()});
    return Form<T>{std::move(*v)};
  }
};
template <>
struct Extract<Bytes> {
  static orv_util::Result<Bytes, Rejection> from(Request& req) {
    auto body = raw_body(req);
    if (!body) return orv_util::err(body.error());
    return Bytes{std::string(*body)};
  }
};

namespace detail {
template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
  using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> {
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using args = std::tuple<A...>;
};

// The extractors of `F`'s parameters after the request, then `F`; `Out` is
// the handler's result (HandlerResult, or Later for the asynchronous form).
template <class Out, class F, class... Xs, size_t... I>
std::function<Out(Request&)> wrap(F f, std::index_sequence<I...>) {
  return [f = std::move(f)](Request& req) -> Out {
    std::tuple<std::optional<Xs>...> vals;
    std::optional<Rejection> rejected;
    auto one = [&](auto& slot) {
      if (rejected) return;
      using X = typename std::decay_t<decltype(slot)>::value_type;
      auto r = Extract<X>::from(req);
      if (r)
        slot.emplace(std::move(*r));
      else
        rejected = std::move(r).error();
    };
    (one(std::get<I>(vals)), ...);
    if (rejected) return Out(HandlerResult(rejected->response()));
    return Out(f(req, std::move(*std::get<I>(vals))...));
  };
}
template <class Out, class F, class Req, class... Xs>
std::function<Out(Request&)> make(F f, std::tuple<Req, Xs...>*) {
  return wrap<Out, F, std::decay_t<Xs>...>(std::move(f), std::index_sequence_for<Xs...>{});
}
}  // namespace detail

// Wraps a handler taking (Request&, extractors...) into a Handler.
template <class F>
Handler handler(F f) {
  if constexpr (std::is_invocable_v<F&, Request&>) {
    return [f = std::move(f)](Request& req) -> HandlerResult { return HandlerResult(f(req)); };
  } else {
    using Args = typename detail::fn_traits<std::decay_t<F>>::args;
    return detail::make<HandlerResult>(std::move(f), static_cast<Args*>(nullptr));
  }
}

// The same for the asynchronous form: F returns a Later.
template <class F>
AsyncHandler later_handler(F f) {
  if constexpr (std::is_invocable_v<F&, Request&>) {
    return [f = std::move(f)](Request& req) -> Later { return Later(f(req)); };
  } else {
    using Args = typename detail::fn_traits<std::decay_t<F>>::args;
    return detail::make<Later>(std::move(f), static_cast<Args*>(nullptr));
  }
}

}  // namespace orv_app_lib::web
