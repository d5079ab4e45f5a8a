/*
 * Takes one accepted socket to either a running WebSocket session or a plain HTTP refusal. The
 * checks run in a fixed order: host, path, upgrade headers, origin, sign-in, then a place among
 * the account's sessions, and the first to fail decides the status. The connection slot stays with
 * this coroutine, while the account's place moves on into the session.
 */
#include "upgrade.hpp"

#include <spdlog/spdlog.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "orv_util/log.hpp"
#include "session.hpp"

ORV_LOG_TARGET("orv_ws::server");

namespace orv_ws::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace cookie = orv_app_lib::server::session;
namespace cors = orv_app_lib::server::cors;

namespace {
// The live sign-in of the session cookie the boundary's check found.
std::optional<cookie::SignIn> sign_in_of(std::optional<std::string_view> value, const cookie::Sessions& sessions) {
  if (!value) return std::nullopt;
  auto entries = sessions.open(*value);
  if (!entries) return std::nullopt;
  auto s = cookie::SignIn::of(*entries);
  // An account id of 0 or below counts as not signed in, so the caller answers 401 just as for a
  // missing cookie.
  if (s && s->account > 0) return s;
  return std::nullopt;
}

// Ends the connection as well as answering it, so callers return right after. A failed write is
// passed to session::fail and the shutdown still runs, its own error ignored.
asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, http::status status, std::string body,
                             const std::vector<std::string>& set_cookies = {}) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  cors::add_reply_headers(res);
  // Inserted, not set: set would replace the previous Set-Cookie line and only the last cookie
  // would be cleared.
  for (const auto& c : set_cookies) res.insert(http::field::set_cookie, c);
  res.keep_alive(false);
  res.body() = std::move(body);
  // Must follow the body, since Content-Length is computed from it.
  res.prepare_payload();
  const auto [written, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  session::fail(written, "refusal", "WebSocket upgrade");
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

asio::awaitable<void> upgrade(tcp::socket socket, orv_app_lib::server::accept::ConnectionCap::Slot slot,
                              std::shared_ptr<session::Context> ctx, std::shared_ptr<const cookie::Sessions> sessions) {
  beast::tcp_stream stream(std::move(socket));
  // While its upgrade request is read, a newer connection may close it at the cap.
  slot.closable(stream.get_executor(), [&stream] {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().cancel(ec);
  });
  // One deadline for the request and any refusal: a request that takes 8 s to arrive leaves 2 s
  // for writing the reply.
  stream.expires_after(std::chrono::seconds(10));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  if (!slot.waiting()) co_return;
  auto read = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
  // Asked before the callback is cleared. A connection picked for closing ends without a reply,
  // even if its request was read whole.
  const bool picked = !slot.busy();
  // The callback refers to the local stream, which is moved from further down, so it must not
  // outlive the read.
  slot.closable({}, nullptr);
  if (std::get<0>(read) || picked) co_return;
  // The browser boundary first: the name the server was reached by, the
  // page that asks and the session cookie.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  const auto verdict = ctx->origins->check({req.version(), headers}, cors::Kind::Upgrade, ctx->refused_origins);
  // An origin refusal waits for the later checks: a wrong path from a refused origin gets 404, not
  // 403.
  if (verdict.refusal == cors::Verdict::Refusal::Host) {
    co_await refuse(stream, req.version(), http::status::bad_request, std::string(cors::kNotServed));
    co_return;
  }
  std::string_view target(req.target().data(), req.target().size());
  // "/ws/?a=1" gives "/ws/"; without a '?' the whole target is kept. "/ws" lacks the final slash
  // and gets 404.
  const auto path = target.substr(0, target.find('?'));
  // Several session cookies: every session they name ends, and each reply
  // but the session's clears them.
  std::vector<std::string> clear;
  if (!verdict.tossed.empty()) {
    sessions->sign_out_all(verdict.tossed, ctx->queue);
    clear = cookie::clearing_cookies(cors::cookie_domain(verdict.host), path, false);
  }
  if (path != "/ws/") {
    co_await refuse(stream, req.version(), http::status::not_found, "", clear);
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await refuse(stream, req.version(), http::status::bad_request, "No WebSocket upgrade", clear);
    co_return;
  }
  if (verdict.refusal == cors::Verdict::Refusal::Origin) {
    co_await refuse(stream, req.version(), http::status::forbidden, "", clear);
    co_return;
  }
  auto sign_in = sign_in_of(verdict.cookie, *sessions);
  if (!sign_in || session::account_refusal(*ctx, sign_in->account)) {
    co_await refuse(stream, req.version(), http::status::unauthorized, "", clear);
    co_return;
  }
  auto place = session::take_place(*ctx, *sign_in);
  if (!place) {
    // full_accounts only decides whether the warning is logged; the 429 goes out either way.
    if (ctx->full_accounts.admit(std::to_string(sign_in->account)).pass)
      ORV_LOG->warn("WebSocket session limit reached for account {}", sign_in->account);
    co_await refuse(stream, req.version(), http::status::too_many_requests, "");
    co_return;
  }
  // Without this the 10 s deadline set for the request would cut off the session; the WebSocket
  // stream's own timeouts take over.
  stream.expires_never();
  session::Stream ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  const auto [accepted] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (accepted) {
    session::fail(accepted, "upgrade", "WebSocket upgrade");
    co_return;
  }
  // The pointer is a temporary, so once start() returns only references taken during it keep the
  // session alive.
  std::make_shared<session::WsSession>(std::move(ws), std::move(ctx), std::move(*sign_in), std::move(place))->start();
}

}  // namespace orv_ws::server
