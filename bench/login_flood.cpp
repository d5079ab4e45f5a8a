// Password checks under a flood of wrong ones from many addresses: the full
// server with one login route whose check runs on the server's pool of
// password computations at the production cost. 240 clients, each from its
// own loopback address, post wrong passwords back to back; meanwhile an
// address that signed in before the flood, and then fresh addresses, sign in
// ten times each, one after another, on new connections.
//
//   bench_login_flood     the counters: sign-ins answered within 2 s, their
//                         median and longest times, the flood's checks and refusals
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_util/password.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace orv_app_lib;

// Measures how correct sign-ins fare while other threads keep the password check busy, with server
// and clients in one process. start_server() sets up the route, Conn sends one request at a time
// over a blocking socket, and sign_in() times a series and sums it up. The benchmark runs the
// returning series and then the fresh one while the flood goes on, and joins the flooders before
// it reads their totals. The flooders share just a stop flag and two atomic counters.
constexpr int kFlooders = 240;
constexpr int kSignIns = 10;
constexpr auto kWithin = std::chrono::seconds(2);
const std::string kRight = "Right-pass-1!";

// A keep-alive connection from `source` to 127.0.0.1:`port`.
class Conn {
 public:
  Conn(const std::string& source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A reply that stalls for 20 s makes recv fail, so login() returns 0 and a flooder gets back
    // to checking the stop flag instead of blocking forever.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~Conn() { ::close(fd_); }
  // The object owns the socket; a copy would close the same descriptor twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The status and body of the reply to a login with `password`; 0 when the
  // connection failed.
  std::pair<int, std::string> login(const std::string& password) {
    if (!ok_) return {0, ""};
    const std::string& body = password;
    const std::string req =
        "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. A partial send counts as a failure too.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {0, ""};
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return {0, ""};
    // Keeps the line break that ends the last header. The names searched for below start with a
    // line break, so they match only at the start of a header line.
    const std::string head = buf_.substr(0, end + 2);
    std::size_t length = 0;
    // Both spellings are 18 characters long with line break, colon and space, hence at + 18.
    // Without the header the length stays 0.
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
      if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 18));
    while (buf_.size() < end + 4 + length)
      if (!more()) return {0, ""};
    // In "HTTP/1.1 200 OK" the status is the three characters from offset 9.
    const int status = std::stoi(head.substr(9, 3));
    std::string reply = buf_.substr(end + 4, length);
    // Drops this reply but keeps any bytes after it, so the next login on the connection starts at
    // its own reply.
    buf_.erase(0, end + 4 + length);
    return {status, std::move(reply)};
  }

 private:
  // Blocks until some bytes arrive; false means the peer closed, an error or the timeout.
  bool more() {
    char b[16384];
    const auto n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

std::optional<server::server::RunningServer> start_server() {
  spdlog::set_level(spdlog::level::err);
  // Hashed once, before the server starts. The shared pointer keeps the hash alive for the route
  // and its pending checks after this function returns.
  const auto stored = std::make_shared<const std::string>(orv_util::password::make_password_hash(kRight));
  server::server::ServerSettings s;
  s.host = "127.0.0.1";
  // Port 0 asks for a free port; the caller reads the chosen one from port().
  s.port = 0;
  server::server::Server srv;
  srv.register_state(nullptr).register_settings(s).register_service([stored](server::router::Scope& root) {
    root.scope("/api").post_later("/login", [stored](web::Request&, web::Bytes password) -> web::Later {
      // The check works on its own copy of the password and on the shared hash, without touching
      // the request. It returns a second function that builds the response from the outcome.
      return web::Deferred{[stored, pw = std::move(password.value)]() -> web::Finish {
        const auto ok = orv_util::password::check_password(pw, *stored);
        const bool right = ok && *ok;
        return [right](web::Request&) -> web::HandlerResult {
          // A wrong password is also answered with 200 and differs only in the body, which is why
          // the flood counts a 200 as a completed check.
          return web::Response::with_body(200, "text/plain", right ? "ok" : "wrong");
        };
      }};
    });
  });
  auto running = srv.start();
  if (!running) return std::nullopt;
  return std::move(*running);
}

// within and refused need not add up to kSignIns: a late "ok" or a failed connection counts in
// neither.
struct SignIns {
  int within = 0;   // answered "ok" within 2 s
  int refused = 0;  // answered 429
  double p50_ms = 0, max_ms = 0;
};

// Ten sign-ins one after another, each on a new connection from `source(i)`.
template <class Source>
SignIns sign_in(std::uint16_t port, Source source) {
  SignIns out;
  std::vector<double> ms;
  for (int i = 0; i < kSignIns; ++i) {
    // The clock starts before the connection is made, so waiting to connect counts towards the 2
    // s.
    const auto t0 = Clock::now();
    Conn c(source(i), port);
    const auto [status, body] = c.login(kRight);
    const auto took = Clock::now() - t0;
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    if (status == 429) ++out.refused;
    if (status == 200 && body == "ok" && took <= kWithin) ++out.within;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::sort(ms.begin(), ms.end());
  // Of ten sorted times this is index 5, the sixth smallest. Refused and failed attempts are among
  // them.
  out.p50_ms = ms[ms.size() / 2];
  out.max_ms = ms.back();
  return out;
}

std::string flooder_address(int i) { return "127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); }

void BM_SignInsAmidAFloodFromManyAddresses(benchmark::State& state) {
  auto running = start_server();
  if (!running) {
    state.SkipWithError("the server did not start");
    return;
  }
  const auto port = running->port();
  const std::string returning = "127.2.0.1";
  for (auto _ : state) {
    // Served once before the flood.
    {
      Conn c(returning, port);
      const auto [status, body] = c.login(kRight);
      if (body != "ok") {
        std::fprintf(stderr, "the first sign-in: %d %s\n", status, body.c_str());
        state.SkipWithError("the first sign-in failed");
        return;
      }
    }
    std::atomic<bool> stop{false};
    std::atomic<long> checked{0}, refused{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlooders; ++i)
      flood.emplace_back([&, i] {
        // Kept across attempts and dropped after a status of 0, so the next pass connects anew.
        std::optional<Conn> c;
        while (!stop) {
          if (!c) c.emplace(flooder_address(i), port);
          const auto status = c->login("Wrong-pass-1!").first;
          if (status == 0) c.reset();
          if (status == 429) ++refused;
          if (status == 200) ++checked;
        }
      });
    // Lets the flood build up before the first timed sign-in.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto back = sign_in(port, [&](int) { return returning; });
    const auto fresh = sign_in(port, [](int i) { return "127.3.0." + std::to_string(i + 1); });
    stop = true;
    // The threads hold references to locals of this iteration, so they must end before it does;
    // joining also makes both totals final.
    for (auto& t : flood) t.join();
    state.counters["returning_within_2s"] = back.within;
    state.counters["returning_429"] = back.refused;
    state.counters["returning_p50_ms"] = back.p50_ms;
    state.counters["returning_max_ms"] = back.max_ms;
    state.counters["fresh_within_2s"] = fresh.within;
    state.counters["fresh_429"] = fresh.refused;
    state.counters["fresh_p50_ms"] = fresh.p50_ms;
    state.counters["fresh_max_ms"] = fresh.max_ms;
    state.counters["flood_checked"] = static_cast<double>(checked);
    state.counters["flood_refused"] = static_cast<double>(refused);
    std::printf("returning address: %d of %d within 2 s (%d refused), p50 %.0f ms, max %.0f ms\n", back.within,
                kSignIns, back.refused, back.p50_ms, back.max_ms);
    std::printf("fresh addresses:   %d of %d within 2 s (%d refused), p50 %.0f ms, max %.0f ms\n", fresh.within,
                kSignIns, fresh.refused, fresh.p50_ms, fresh.max_ms);
    std::printf("flood: %ld checked, %ld refused\n", checked.load(), refused.load());
  }
}
// The counters are assigned, not summed, so further iterations would overwrite the first one's
// figures.
BENCHMARK(BM_SignInsAmidAFloodFromManyAddresses)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
