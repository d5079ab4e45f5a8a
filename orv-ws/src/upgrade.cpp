#include "upgrade.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "orv_util/log.hpp"
#include "orv_util/unescape.hpp"
#include "session.hpp"

ORV_LOG_TARGET("orv_ws::server");

namespace orv_ws::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace cookie = orv_app_lib::server::session;

namespace {
// The live sign-in of the request's session cookie.
std::optional<cookie::SignIn> sign_in_of(const http::request<http::string_body>& req,
                                         const cookie::Sessions& sessions) {
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    auto v = cookie::cookie_value(std::string_view(it->value().data(), it->value().size()), cookie::kCookieName);
    if (!v) continue;
    auto entries = sessions.open(*v);
    if (!entries) continue;
    auto s = cookie::SignIn::of(*entries);
    if (s && s->account > 0) return s;
  }
  return std::nullopt;
}

// The first Origin header of the request whose page may not open a session:
// one on the allow list, or a page of the upgrade's own host on the HTTP port.
std::optional<std::string> foreign_origin(const http::request<http::string_body>& req,
                                          const orv_app_lib::server::cors::AllowList* allowed) {
  std::optional<std::string_view> host;
  if (auto h = req.find(http::field::host); h != req.end())
    host = std::string_view(h->value().data(), h->value().size());
  const auto [first, last] = req.equal_range(http::field::origin);
  for (auto it = first; it != last; ++it) {
    const std::string_view origin(it->value().data(), it->value().size());
    if (!allowed || !allowed->page(origin, host)) return std::string(origin);
  }
  return std::nullopt;
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, http::status status, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(body);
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
  stream.expires_after(std::chrono::seconds(10));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  if (!slot.waiting()) co_return;
  auto read = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
  const bool picked = !slot.busy();
  slot.closable({}, nullptr);
  if (std::get<0>(read) || picked) co_return;
  std::string_view target(req.target().data(), req.target().size());
  if (target.substr(0, target.find('?')) != "/ws/") {
    co_await refuse(stream, req.version(), http::status::not_found, "");
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await refuse(stream, req.version(), http::status::bad_request, "No WebSocket upgrade");
    co_return;
  }
  if (auto origin = foreign_origin(req, ctx->origins.get())) {
    if (ctx->refused_origins.admit(*origin).pass)
      ORV_LOG->warn("Refused WebSocket upgrade from origin {}", orv_util::unescape::quoted(*origin));
    co_await refuse(stream, req.version(), http::status::forbidden, "");
    co_return;
  }
  auto sign_in = sign_in_of(req, *sessions);
  if (!sign_in || session::account_refusal(*ctx, sign_in->account)) {
    co_await refuse(stream, req.version(), http::status::unauthorized, "");
    co_return;
  }
  auto place = session::take_place(*ctx, *sign_in);
  if (!place) {
    if (ctx->full_accounts.admit(std::to_string(sign_in->account)).pass)
      ORV_LOG->warn("WebSocket session limit reached for account {}", sign_in->account);
    co_await refuse(stream, req.version(), http::status::too_many_requests, "");
    co_return;
  }
  stream.expires_never();
  session::Stream ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  const auto [accepted] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (accepted) {
    session::fail(accepted, "upgrade", "WebSocket upgrade");
    co_return;
  }
  std::make_shared<session::WsSession>(std::move(ws), std::move(ctx), std::move(*sign_in), std::move(place))->start();
}

}  // namespace orv_ws::server
