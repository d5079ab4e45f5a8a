// Starts the full server (cookie session, CORS, logger, envelope) and a bare
// Beast server side by side, each with four event loops, and measures both
// with wrk.
//
//   bench_web                  run wrk against both (Google Benchmark counters)
//   bench_web --serve          print "full=<port> bare=<port> cookie=<value>", serve until stdin closes
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_app_lib/web/request/render.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace orv_app_lib;

namespace {

const std::string kSecret(64, 'k');
// With this token co_await hands back the error code as the first tuple element instead of
// throwing, so the loops below can end on a plain co_return.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Each loop is an io_context run by one thread of its own. A connection stays on the loop that
// accepted it, so its coroutine needs no locking.
struct BareServer {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  uint16_t port = 0;

  static asio::awaitable<void> serve(tcp::socket s) {
    beast::tcp_stream stream(std::move(s));
    // Lives as long as the connection: a read can take in bytes past the end of one request, and
    // the next read must find them here.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      // A client closing the connection also arrives as an error here, so this is the normal way
      // out as well.
      auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"data":{"uid":"1","n":1},"status":"success"})";
      res.keep_alive(req.keep_alive());
      // Must follow the body assignment, since it derives Content-Length from the body. A
      // keep-alive client needs that length to know where the response ends.
      res.prepare_payload();
      auto [e2, m] = co_await http::async_write(stream, res, kTuple);
      if (e2 || !req.keep_alive()) co_return;
    }
  }
  static asio::awaitable<void> accept(tcp::acceptor& a) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(kTuple);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(a.get_executor(), serve(std::move(s)), asio::detached);
    }
  }

  // Declared after loops, so the acceptors are destroyed first. Each one refers to an io_context
  // that must still exist at that point.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // Port 0 lets the system pick a free port, which is read back into port. Every loop gets its own
  // duplicate of the listening descriptor, so the n acceptors share one queue of incoming
  // connections and stay open when the local listener closes on return.
  void start(unsigned n) {
    asio::io_context bind_ctx;
    tcp::acceptor listener(bind_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listener.listen(8192);
    port = listener.local_endpoint().port();
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      acceptors.push_back(std::make_unique<tcp::acceptor>(*loops.back()));
      acceptors.back()->assign(tcp::v4(), ::dup(listener.native_handle()));
      // Spawned before the thread starts: run() returns at once when its context has no work.
      asio::co_spawn(*loops.back(), accept(*acceptors.back()), asio::detached);
      threads.emplace_back([l = loops.back().get()] { l->run(); });
    }
  }
  // The pending accept keeps run() busy, so each loop has to be stopped before its thread can be
  // joined.
  ~BareServer() {
    for (auto& l : loops) l->stop();
    for (auto& t : threads) t.join();
  }
};

struct Pair {
  std::optional<server::server::RunningServer> full;
  BareServer bare;
  std::string cookie;
};

// The first call builds and starts both servers; later calls return the same pair, which lives
// until static destruction. A failed start ends the process, so callers can read full without
// testing it.
Pair& servers() {
  static std::unique_ptr<Pair> p = [] {
    spdlog::set_level(spdlog::level::err);
    auto holder = std::make_unique<Pair>();
    Pair& out = *holder;
    const auto sessions = std::make_shared<const server::session::Sessions>(*server::session::key_from_text(kSecret),
                                                                            nullptr);
    server::server::ServerSettings s;
    s.port = 0;
    s.sessions = sessions;
    server::server::Server srv;
    srv.register_state(nullptr).register_settings(s).register_service([](orv_app_lib::server::router::Scope& root) {
      root.scope("/api").get("/bench", [](web::Request& r) {
        web::JSONResponse<web::RawJson> env;
        auto uid = r.session.get("uid").value_or("null");
        // The session value is spliced in as raw JSON text, with no quotes added here. A request
        // without a uid therefore yields {"uid":null,"n":1}.
        env.data = web::RawJson{"{\"uid\":" + uid + ",\"n\":1}"};
        return web::request::render::json(r, env, 200);
      });
    });
    auto running = srv.start();
    if (!running) {
      std::fprintf(stderr, "start failed: %s\n", running.error().debug().c_str());
      std::exit(1);
    }
    out.full.emplace(std::move(*running));
    out.bare.start(4);
    // Signed by the same Sessions object the full server was given, so both sides use one key.
    out.cookie = sessions->signed_in(web::auth::User{1, "u1", false, false});
    return holder;
  }();
  return *p;
}

// Blocks for the five seconds of the wrk run and returns the number from its "Requests/sec:" line.
// The result stays 0 if the pipe can't be opened or no such line appears, for example when wrk
// isn't installed.
double run_wrk(uint16_t port, const std::string& path, const std::string& cookie) {
  std::string cmd = "wrk -t4 -c64 -d5s --latency";
  if (!cookie.empty()) cmd += " -H 'Cookie: sessionid=" + cookie + "'";
  cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[512];
  double rps = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Requests/sec: %lf", &rps) == 1) break;
  // Reads the output to its end, so wrk isn't cut off by a closed pipe while it is still printing.
  while (std::fgets(line, sizeof line, f)) {}
  pclose(f);
  return rps;
}

void BM_WrkFullMiddleware(benchmark::State& state) {
  auto& p = servers();
  double rps = 0;
  for (auto _ : state) rps = run_wrk(p.full->port(), "/api/bench", p.cookie);
  state.counters["req_per_s"] = rps;
}
void BM_WrkBareBeast(benchmark::State& state) {
  auto& p = servers();
  double rps = 0;
  for (auto _ : state) rps = run_wrk(p.bare.port, "/", "");
  state.counters["req_per_s"] = rps;
}
// One iteration is already a complete wrk run, so repeating it would only add five seconds each
// time.
BENCHMARK(BM_WrkBareBeast)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WrkFullMiddleware)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    auto& p = servers();
    std::cout << "full=" << p.full->port() << " bare=" << p.bare.port << " cookie=" << p.cookie << std::endl;
    std::string line;
    // The input itself is ignored; only end of file leaves the loop, and the servers are torn down
    // as the process exits.
    while (std::getline(std::cin, line)) {}
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
