/*
 * Asks a time server for the current time and sets the clock from the answer. One step runs in
 * stages: is a ping due, which address, the ping, the clock, the log entry; the first stage that
 * cannot go on decides the outcome. A failed ping or clock update is recorded as a try in the
 * shared sync state, while a settings error or a missing address leaves that state as it was.
 */
#include "orv_bg/bg/time_sync.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/json.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_bg::bg");

namespace orv_bg::bg::time_sync {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxAnswer = 65536;

}  // namespace

// Sends nothing: the server is expected to write one JSON datetime and close the connection. The
// address is taken by value so that it lives in the coroutine across its suspensions.
asio::awaitable<orv_util::Result<Datetime, std::string>> ping_time_server(std::string address, Timeouts timeouts) {
  using R = orv_util::Result<Datetime, std::string>;
  auto ex = co_await asio::this_coro::executor;
  // The last colon separates the port, so "[::1]:8080" gives host "[::1]" and port "8080"; the
  // brackets come off below because the resolver wants the bare address.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return R(orv_util::err(std::string("invalid socket address")));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Each phase races a timer; the loser is cancelled. The name lookup and
  // the connection share the connect time-out.
  tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  using namespace asio::experimental::awaitable_operators;
  // Errors come back as values, not exceptions. `||` waits for a success and would not count an
  // exception as one, so a refused connection would otherwise sit until the timer fires.
  auto tuple = asio::as_tuple(asio::use_awaitable);
  timer.expires_after(timeouts.connect);

  tcp::resolver resolver(ex);
  auto resolved = co_await (
      resolver.async_resolve(host, address.substr(colon + 1), tcp::resolver::numeric_service, tuple) ||
      timer.async_wait(tuple));
  if (resolved.index() == 1) co_return R(orv_util::err(std::string("connection timed out")));
  auto [rec, results] = std::get<0>(std::move(resolved));
  if (rec) co_return R(orv_util::err(rec.message()));
  if (results.empty()) co_return R(orv_util::err(std::string("could not resolve to any address")));

  // The timer was not set anew: with 5 s allowed and 3 s spent on the lookup, 2 s remain here.
  auto connected = co_await (asio::async_connect(socket, results, tuple) || timer.async_wait(tuple));
  if (connected.index() == 1) co_return R(orv_util::err(std::string("connection timed out")));
  if (auto [cec, ep] = std::get<0>(connected); cec) co_return R(orv_util::err(cec.message()));

  // One deadline covers the whole answer, so a server that trickles bytes cannot stretch it read
  // by read.
  timer.expires_after(timeouts.read);
  std::string answer;
  char buf[4096];
  for (;;) {
    auto got = co_await (socket.async_read_some(asio::buffer(buf), tuple) || timer.async_wait(tuple));
    if (got.index() == 1) co_return R(orv_util::err(std::string("Failed to read from time server")));
    auto [ec, n] = std::get<0>(got);
    answer.append(buf, n);
    // End of file is the normal end of the answer and has to be tested before the other errors.
    if (ec == asio::error::eof) break;
    if (ec || answer.size() > kMaxAnswer) co_return R(orv_util::err(std::string("Failed to read from time server")));
  }
  auto d = common::json::from_str<Datetime>(answer);
  if (!d) co_return R(orv_util::err(d.error().text()));
  co_return R(*d);
}

asio::awaitable<Outcome> step(Context& ctx) {
  if (!ctx.sync->should_ping(ctx.periods)) co_return Outcome::NotDue;
  auto address = ctx.address();
  if (!address) {
    ORV_LOG->error("Error app_settings: {}", address.error());
    co_return Outcome::SettingsError;
  }
  if (!*address) co_return Outcome::NoAddress;
  ORV_LOG->debug("Pinging time server: {}", ctx.sync->debug());
  auto reply = co_await ping_time_server(**address, ctx.timeouts);
  if (!reply) {
    ORV_LOG->error("Error pinging time server: {}", reply.error());
    ctx.sync->record_try();
    co_return Outcome::PingFailed;
  }
  auto set = orv_app_lib::system::datetime::record_time_sync_update(*reply, ctx.rpi, *ctx.runner, *ctx.sync);
  if (!set) {
    ORV_LOG->error("Error record_time_sync_update: {}", set.error().display());
    ctx.sync->record_try();
    co_return Outcome::ClockError;
  }
  ORV_LOG->debug("Datetime received: {}", ctx.sync->debug());
  // The clock is already set here, so a failure to log does not count as a failed try.
  auto logged = ctx.log_synced();
  if (!logged) {
    ORV_LOG->error("Error log_time_server_sync: {}", logged.error());
    co_return Outcome::SyncedLogFailed;
  }
  co_return Outcome::Synced;
}

}  // namespace orv_bg::bg::time_sync
