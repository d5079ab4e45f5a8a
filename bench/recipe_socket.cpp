// Round trips per second of one python3 recipe client through the recipe
// socket (server, broadcast, a responder answering each request as the
// request dispatch does, and back), through the socket and the device loop
// serving it as the running service does, and against the same client and a
// bare Asio TCP echo on loopback, in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "orv_bg/comm/event_channel.hpp"
#include "orv_bg/device_hal/hal.hpp"
#include "orv_bg/tcp/server.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_events/response.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using orv_events::events::GlobalEvent;
using orv_events::events::messages::RxTcpSocketMessage;
using orv_events::events::messages::TxTcpSocketMessage;

constexpr int kTrips = 2000;

// Two threads, or ORV_BENCH_THREADS of them.
int runtime_threads() {
  const char* n = std::getenv("ORV_BENCH_THREADS");
  const int v = n ? std::atoi(n) : 0;
  return v > 0 ? v : 2;
}

struct Runtime {
  Runtime() : work(asio::make_work_guard(io)) {
    for (int i = 0, n = runtime_threads(); i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

// Seconds the python client took for kTrips round trips.
double run_client(unsigned short port, const char* mode) {
  const std::string cmd = "python3 " + std::string(ORV_BENCH_DIR) + "/recipe_socket_client.py " + std::to_string(port) +
                          " " + std::to_string(kTrips) + " " + mode;
  FILE* p = ::popen(cmd.c_str(), "r");
  double secs = 0;
  if (p) {
    if (std::fscanf(p, "%lf", &secs) != 1) secs = 0;
    ::pclose(p);
  }
  return secs;
}

asio::awaitable<void> echo_session(tcp::socket s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    (void)m;
    if (wec) co_return;
  }
}

asio::awaitable<void> echo_accept(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(a.get_executor(), echo_session(std::move(s)), asio::detached);
  }
}

// Answers each request with its acknowledgement, addressed to the client.
asio::awaitable<void> responder(orv_events::events::Receiver rx, orv_events::events::Sender tx) {
  for (;;) {
    auto r = co_await orv_events::broadcast::async_recv(rx, asio::use_awaitable);
    if (r.status != orv_events::broadcast::RecvStatus::Ok) continue;
    if (r.value->kind() == GlobalEvent::Kind::Shutdown) co_return;
    if (const auto* m = r.value->get<RxTcpSocketMessage>()) {
      (void)orv_events::events::send(
          tx, TxTcpSocketMessage{m->client_address, m->user_id, std::nullopt, orv_events::response::ack("join")});
      if (m->in_flight) m->in_flight->done();
    }
  }
}

// Each iteration is one client run; the counter is its round trips a second.
void measure(benchmark::State& st, unsigned short port, const char* mode) {
  double total = 0;
  for (auto _ : st) {
    const double secs = run_client(port, mode);
    st.SetIterationTime(secs);
    total += secs;
  }
  st.counters["round_trips_per_s"] = static_cast<double>(st.iterations()) * kTrips / total;
}

void BM_RecipeSocket(benchmark::State& st) {
  Runtime rt;
  orv_events::events::GlobalChannels channels(4096);
  auto server = orv_bg::tcp::server::Server::bind(rt.io.get_executor(), "127.0.0.1:0", "bench");
  if (!server) {
    st.SkipWithError("bind failed");
    return;
  }
  server->start(channels.sender);
  asio::co_spawn(rt.io, responder(channels.sender.subscribe(), channels.sender), asio::detached);
  const auto port = server->local_endpoint().port();
  measure(st, port, "socket");
  (void)channels.send(GlobalEvent::shutdown());
}
BENCHMARK(BM_RecipeSocket)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The request is served by the device loop with the session's handlers:
// "join" has none over this socket and is acknowledged.
void BM_RecipeSocketDeviceLoop(benchmark::State& st) {
  Runtime rt;
  orv_app_lib::state::AppState state(orv_events::events::GlobalChannels::kServerCapacity);
  auto tx = state.channels().sender;
  auto hal = std::make_shared<orv_bg::device_hal::DeviceHal>(state);
  auto hal_ch = orv_bg::comm::make_event_channel(rt.io.get_executor(), orv_bg::device_hal::kHalChannelCapacity);
  auto done = asio::co_spawn(rt.io, hal->run(tx, hal_ch, hal_ch), asio::use_future);
  auto server = orv_bg::tcp::server::Server::bind(rt.io.get_executor(), "127.0.0.1:0", "bench");
  if (!server) {
    st.SkipWithError("bind failed");
    (void)orv_events::events::send(tx, GlobalEvent::shutdown());
    done.wait_for(std::chrono::seconds(5));
    return;
  }
  server->start(tx);
  const auto port = server->local_endpoint().port();
  measure(st, port, "socket");
  (void)orv_events::events::send(tx, GlobalEvent::shutdown());
  done.wait_for(std::chrono::seconds(5));
}
BENCHMARK(BM_RecipeSocketDeviceLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BareEcho(benchmark::State& st) {
  Runtime rt;
  tcp::acceptor a(rt.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(rt.io, echo_accept(a), asio::detached);
  measure(st, a.local_endpoint().port(), "echo");
  asio::post(rt.io, [&a] { a.close(); });
}
BENCHMARK(BM_BareEcho)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
