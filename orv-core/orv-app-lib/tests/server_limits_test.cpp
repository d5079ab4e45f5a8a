// What the server reads of a request before its route runs: the body policy
// of the route's scope, time-outs, the connection cap and the accept back-off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/multipart_capped.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "orv_test/temp_dir.hpp"

namespace server_limits_test {

using namespace orv_app_lib;
using namespace orv_app_lib::server::server;
using namespace std::chrono_literals;
using web::Request;

namespace {

// A blocking client of 127.0.0.1 that reads with a deadline.
class Raw {
 public:
  // `rcvbuf`: a small receive buffer, for a client that does not read.
  explicit Raw(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  bool ok() const { return ok_; }
  void send(const std::string& s) const { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the peer closes or `limit` passes; `closed` tells which.
  std::string read_until_closed(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    if (closed) *closed = false;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Sends body bytes as fast as they go and reads what comes, until the
  // peer closes or `limit` passes; `closed` tells which.
  std::string push_until_closed(std::chrono::milliseconds limit, bool* closed) {
    std::string out;
    const std::string chunk(65536, 'p');
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    *closed = false;
    while (std::chrono::steady_clock::now() < end) {
      (void)!::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until the reply's end of headers and `body_bytes` more.
  // The first bytes that come, or nothing once `limit` passes.
  std::string read_some(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    return {};
  }
  std::string read_reply(std::chrono::milliseconds limit = 30s) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      auto h = out.find("\r\n\r\n");
      if (h != std::string::npos) {
        auto cl = out.find("content-length: ");
        if (cl == std::string::npos) cl = out.find("Content-Length: ");
        if (cl != std::string::npos && out.size() >= h + 4 + std::stoul(out.substr(cl + 16))) break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

web::HandlerResult echo(Request& r, web::Bytes b) {
  return web::request::render::json(r, web::success_message(std::to_string(b.value.size())), 200);
}

void limit_routes(orv_app_lib::server::router::Scope& root) {
  auto& open = root.scope("/api/open");
  open.data().insert(std::make_shared<web::BodyPolicy>(web::BodyPolicy{64}));
  open.post("/login/{uid}", [](Request& r) {
    const auto id = std::stoi(std::string(*r.match_info("uid")));
    r.session.insert("uid", common::json::to_string(web::auth::User{id, "u" + std::to_string(id), false, false}));
    return web::request::render::json(r, web::success_message("signed in"), 200);
  });
  open.post("/echo", echo);
  // A large reply, for a client that does not read it.
  open.get("/big", [](Request&) { return web::Response::with_body(200, "text/plain", std::string(32u << 20, 'b')); });
  open.get("/mib", [](Request&) { return web::Response::with_body(200, "text/plain", std::string(1u << 20, 'm')); });
  // Bodies up to the general limits.
  auto& wide = root.scope("/api/wide");
  wide.post("/echo", echo);
  wide.post("/parts", [](Request& r, web::Multipart m) {
    return web::request::render::json(r, web::success_message(std::to_string(m.form.fields.size())), 200);
  });
  // Needs a session with "uid": decided before the body.
  auto& closed = root.scope("/api/closed");
  const web::Gate signed_in = [](const Request& r, web::AppData&) -> orv_util::Status<error::Error> {
    if (!r.session.get("uid")) return orv_util::err(error::Error(error::ResponseError::Unauthorized));
    return orv_util::Ok{};
  };
  closed.route("POST", "/echo", web::handler(echo), signed_in);
}

std::optional<RunningServer> start(ServerSettings s) {
  s.host = "127.0.0.1";
  s.port = 0;
  s.cors_origins = "http://extra.example:9000";
  Server server;
  server.register_state(nullptr).register_settings(s).register_service(limit_routes);
  auto r = server.start();
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string post(const std::string& path, const std::string& extra, const std::string& body = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n" + body;
}

}  // namespace

TEST(ServerLimits, BodiesWithoutASessionAreAnsweredBeforeTheyAreRead) {
  auto running = start({});
  ASSERT_TRUE(running);
  const auto port = running->port();
  std::string cookie;
  {
    Raw c(port);
    c.send(post("/api/open/login/7", "Content-Length: 0\r\n"));
    auto reply = c.read_reply();
    auto at = reply.find("sessionid=");
    ASSERT_NE(at, std::string::npos) << reply;
    cookie = "Cookie: " + reply.substr(at, reply.find(';', at) - at) + "\r\n";
  }
  struct Case {
    std::string request;
    std::string status;  // the reply's status line
    std::string has;     // a text the reply holds
    bool closes;         // answered with "Connection: close", then closed
  };
  const std::string origin = "Origin: http://extra.example:9000\r\n";
  const std::vector<Case> cases = {
      // No session: error 1 through the CORS layer, then closed.
      {post("/api/closed/echo", origin + "Content-Length: 1000000\r\n"), "HTTP/1.1 200", "\"code\":1", true},
      {post("/api/closed/echo", "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 200", "\"code\":1", true},
      {post("/api/closed/echo", "Expect: 100-continue\r\nContent-Length: 1000000\r\n"), "HTTP/1.1 200", "\"code\":1",
       true},
      // A session that opens but lacks the key.
      {post("/api/closed/echo", "Cookie: sessionid=garbage\r\nContent-Length: 5\r\n"), "HTTP/1.1 200", "\"code\":1",
       true},
      // Route matching first: 404 and 405 keep their answers; no body, no check.
      {post("/api/closed/nothing", "Content-Length: 2\r\n", "{}"), "HTTP/1.1 404", "", false},
      {"PUT /api/closed/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405", "", false},
      // Without a body the same gate refuses with the handler, on a connection kept open.
      {post("/api/closed/echo", "Content-Length: 0\r\n"), "HTTP/1.1 200", "\"code\":1", false},
      {post("/api/closed/echo", cookie + "Content-Length: 3\r\n", "abc"), "HTTP/1.1 200", "\"message\":\"3\"", false},
      // A tighter scope limit, with the general limit's text.
      {post("/api/open/echo", "Content-Length: 65\r\n"), "HTTP/1.1 413",
       "Payload (65 bytes) is larger than allowed (limit: 64 bytes).", true},
      {post("/api/open/echo", "Transfer-Encoding: chunked\r\n", "41\r\n" + std::string(65, 'a') + "\r\n0\r\n\r\n"),
       "HTTP/1.1 413", "Payload is larger than allowed (limit: 64 bytes).", true},
      {post("/api/open/echo", "Content-Length: 64\r\n", std::string(64, 'a')), "HTTP/1.1 200", "\"message\":\"64\"",
       false},
  };
  for (const auto& c : cases) {
    Raw cl(port);
    cl.send(c.request);
    auto reply = c.closes ? cl.read_until_closed(30s) : cl.read_reply();
    EXPECT_EQ(reply.substr(0, 12), c.status) << c.request << "\n" << reply;
    EXPECT_NE(reply.find(c.has), std::string::npos) << c.request << "\n" << reply;
    EXPECT_EQ(reply.find("Connection: close") != std::string::npos, c.closes) << c.request << "\n" << reply;
  }
  Raw cors(port);
  cors.send(post("/api/closed/echo", origin + "Content-Length: 10\r\n"));
  EXPECT_NE(cors.read_until_closed(3000ms).find("Access-Control-Allow-Origin: http://extra.example:9000"),
            std::string::npos);
  // A refused client that sends its body anyway sees the reply; what it sends
  // is dropped for at most a second, then the connection closes.
  Raw pushing(port);
  pushing.send(post("/api/closed/echo", "Content-Length: 100000000\r\n"));
  bool closed = false;
  const auto t0 = std::chrono::steady_clock::now();
  const auto reply = pushing.push_until_closed(5000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_NE(reply.find("\"code\":1"), std::string::npos) << reply;
}

// Every refusal made before the application's reply carries the CORS headers
// of an allowed Origin, as a success does.
TEST(ServerLimits, RefusalsBeforeTheBodyCarryTheCorsHeaders) {
  ServerSettings s;
  s.body_timeout = 1000ms;
  auto running = start(s);
  ASSERT_TRUE(running);
  const std::string origin = "Origin: http://extra.example:9000\r\n";
  struct Case {
    std::string what, request, status;
  };
  const std::vector<Case> cases = {
      {"no session for the route", post("/api/closed/echo", origin + "Content-Length: 1000000\r\n"), "HTTP/1.1 200"},
      {"a declared length over the limit", post("/api/open/echo", origin + "Content-Length: 65\r\n"), "HTTP/1.1 413"},
      {"a chunked body over the limit",
       post("/api/open/echo", origin + "Transfer-Encoding: chunked\r\n", "41\r\n" + std::string(65, 'a') + "\r\n"),
       "HTTP/1.1 413"},
      {"a body that does not come", post("/api/wide/echo", origin + "Content-Length: 40\r\n"), "HTTP/1.1 408"},
      {"a reply", post("/api/wide/echo", origin + "Content-Length: 2\r\n", "ok"), "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw cl(running->port());
    cl.send(c.request);
    const auto reply = c.what == "a reply" ? cl.read_reply() : cl.read_until_closed(30s);
    EXPECT_EQ(reply.substr(0, 12), c.status) << reply;
    for (const char* h : {"\r\nAccess-Control-Allow-Origin: http://extra.example:9000\r\n",
                          "\r\nAccess-Control-Allow-Credentials: true\r\n", "\r\nVary: Origin\r\n"})
      EXPECT_NE(reply.find(h), std::string::npos) << h << reply;
  }
}

namespace {
// A well-behaved client's request, answered within 5 s while others misbehave.
bool served(Raw& c) {
  c.send(post("/api/wide/echo", "Content-Length: 2\r\n", "ok"));
  return c.read_reply(30s).find("\"message\":\"2\"") != std::string::npos;
}
bool served(uint16_t port) {
  Raw c(port);
  return served(c);
}
}  // namespace

// The short time-outs are what is under test: a late client is late at any
// load, and the clients in time keep five times their margin.
TEST(ServerLimits, HeadersHaveTheirTimeAndBodiesKeepTheirPace) {
  std::optional<orv_test::LogCapture> log(std::in_place, "orv_app_lib::server", spdlog::level::info, "%v");
  ServerSettings s;
  s.header_timeout = 800ms;
  s.body_timeout = 1000ms;
  s.body_min_rate = 65'536;  // bytes a second, after the first second
  auto running = start(s);
  ASSERT_TRUE(running);
  const auto port = running->port();

  // Headers in all, however they trickle: closed without a reply.
  {
    Raw headers(port);
    headers.send("POST /api/open/echo HTTP/1.1\r\n");
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(250ms);
      headers.send("X-A: b\r\n");
    }
    bool closed = false;
    EXPECT_EQ(headers.read_until_closed(30s, &closed), "");
    EXPECT_TRUE(closed);
  }

  // Each client sends `step` bytes every 100 ms, `steps` times, after the
  // headers; `late` tells whether it gets the 408 or its reply.
  struct Case {
    std::string what;
    std::string headers;
    size_t step;
    int steps;
    bool late;
  };
  const auto chunk = [](size_t n) {
    std::ostringstream hex;
    hex << std::hex << n;
    return hex.str() + "\r\n" + std::string(n, 'c') + "\r\n";
  };
  const std::vector<Case> cases = {
      // Short: complete within a second of the headers, whatever its pace.
      {"a short body that keeps coming", "Content-Length: 40\r\n", 2, 20, true},
      {"a short body in time", "Content-Length: 40\r\n", 20, 2, false},
      {"a chunked body under 64 KiB", "Transfer-Encoding: chunked\r\n", 0, 20, true},
      // Longer: from a second on, the minimum rate on average since the headers.
      {"a long body at 8 KB/s", "Content-Length: 200000\r\n", 800, 40, true},
      {"a long body at 320 KB/s", "Content-Length: 1000000\r\n", 32000, 32, false},
      {"a chunked body past 64 KiB at 8 KB/s", "Transfer-Encoding: chunked\r\n", 800, 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log->clear();
    const bool chunked = c.headers.find("chunked") != std::string::npos;
    const size_t declared = chunked ? 0 : std::stoul(c.headers.substr(16));
    Raw cl(port);
    // A chunked body opens with 70,000 bytes at once: past 64 KiB it is held to the pace.
    const std::string first = chunked && c.step ? chunk(70'000) : "";
    cl.send(post("/api/wide/echo", c.headers) + first);
    const auto t0 = std::chrono::steady_clock::now();
    size_t sent = 0;
    std::string reply;
    for (int i = 0; i < c.steps && reply.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      const size_t n = chunked ? c.step : std::min(c.step, declared - sent);
      if (chunked)
        cl.send(n ? chunk(n) : "1\r\nc\r\n");
      else
        cl.send(std::string(n, 'a'));
      sent += n;
      reply = cl.read_reply(1ms);
    }
    if (chunked && !c.late) cl.send("0\r\n\r\n");
    if (reply.empty()) reply = c.late ? cl.read_until_closed(30s) : cl.read_reply(30s);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (c.late) {
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 408") << reply;
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
      EXPECT_NE(reply.find(R"({"error":{"code":5,"message":"invalid request content"},"status":"error"})"),
                std::string::npos)
          << reply;
      EXPECT_GE(took, 700ms);
      EXPECT_NE(log->text().find("\"POST /api/wide/echo HTTP/1.1\" 408 "), std::string::npos) << log->text();
    } else {
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
    }
    EXPECT_TRUE(served(port));
  }
  log.reset();
}

TEST(ServerLimits, AtTheCapTheConnectionWaitingLongestMakesRoom) {
  auto running = start({});
  ASSERT_TRUE(running);
  const auto port = running->port();
  // First a client that never reads a large reply: its reply is being
  // written, so it is never closed for another however long it has waited.
  auto writer = std::make_unique<Raw>(port, 4096);
  writer->send("GET /api/open/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  // Then 255 that wait: idle, in their headers, in their bodies.
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 255; ++i) {
    held.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(held.back()->ok());
    if (i % 3 == 1) held.back()->send("POST /api/wide/echo HTTP/1.1\r\n");
    if (i % 3 == 2) held.back()->send(post("/api/wide/echo", "Content-Length: 100\r\n", "a"));
    if (i < 2) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  // Two more, kept open: each is served, and each closes the oldest waiting one.
  std::vector<std::unique_ptr<Raw>> late;
  for (size_t k = 0; k < 2; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    late.push_back(std::make_unique<Raw>(port));
    EXPECT_TRUE(served(*late.back())) << k;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms);
    bool closed = false;
    held[k]->read_until_closed(30s, &closed);
    EXPECT_TRUE(closed) << k;
  }
  for (size_t i = 2; i < held.size(); i += 40) {
    bool closed = false;
    held[i]->read_until_closed(10ms, &closed);
    EXPECT_FALSE(closed) << i;
  }
  bool closed = false;
  writer->read_until_closed(10ms, &closed);
  EXPECT_FALSE(closed);
}

// A thousand requests at once, each on its own connection: every connection
// gets a reply. The cap serves 256 at a time; a connection it will not serve
// is answered 503 with Retry-After and Connection: close (and the CORS
// headers of its allowed origin), or closed silently after its reply when it
// has sent nothing since.
TEST(ServerLimits, ABurstOfAThousandRequestsGetsAReplyOnEveryConnection) {
  auto running = start({});
  ASSERT_TRUE(running);
  const auto port = running->port();
  const std::string request = post("/api/open/echo", "Origin: http://extra.example:9000\r\nContent-Length: 2\r\n",
                                   "ok");
  std::vector<std::unique_ptr<Raw>> burst;
  for (int i = 0; i < 1000; ++i) {
    burst.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(burst.back()->ok()) << i;
    burst.back()->send(request);
  }
  std::size_t ok = 0, busy = 0;
  for (std::size_t i = 0; i < burst.size(); ++i) {
    const std::string reply = burst[i]->read_reply(10000ms);
    if (reply.starts_with("HTTP/1.1 200 ")) {
      ++ok;
      continue;
    }
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << i << ": " << reply;
    ++busy;
    for (const char* h : {"retry-after: 1\r\n", "connection: close\r\n",
                          "access-control-allow-origin: http://extra.example:9000\r\n"}) {
      std::string lower = reply;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(lower.find(h), std::string::npos) << i << ": " << reply;
    }
    bool closed = false;
    burst[i]->read_until_closed(2000ms, &closed);
    EXPECT_TRUE(closed) << i;
  }
  EXPECT_EQ(ok + busy, 1000u);
  EXPECT_GT(ok, 0u);
  // The listener serves on.
  EXPECT_TRUE(served(port));
}

// Connections closed by their clients, one after another, whatever they were
// doing: each gives its slot back at once, so 300 stay far past the cap.
TEST(ServerLimits, ClosedConnectionsGiveTheirSlotsBackAtOnce) {
  auto running = start({});
  ASSERT_TRUE(running);
  const auto port = running->port();
  for (int i = 0; i < 300; ++i) {
    Raw c(port, 4096);
    switch (i % 3) {
      case 0: ASSERT_TRUE(served(c)) << i; break;                     // answered, then idle
      case 1: c.send("POST /api/wide/echo HTTP/1.1\r\nHost"); break;  // in its headers
      case 2:                                                         // its reply being written
        c.send("GET /api/open/mib HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_FALSE(c.read_some(30s).empty()) << i;
        break;
    }
  }
  EXPECT_TRUE(served(port));
}

// A body whose framing cannot be read is answered 400 with the connection's
// close, and nothing sent after it on the connection is served.
TEST(ServerLimits, BodiesFramedOtherwiseThanChunkedAreRefused) {
  auto running = start({});
  ASSERT_TRUE(running);
  const std::string next = post("/api/wide/echo", "Content-Length: 2\r\n", "ok");
  struct Case {
    std::string coding;
    std::string body;
    bool served;
  };
  const std::string chunked = "2\r\nok\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"xchunked", chunked, false},
      {"identity", chunked, false},
      {"chunked, identity", chunked, false},
      {"gzip", chunked, false},
      {"gzip, chunked", chunked, true},
      {"chunked", "zz\r\nok\r\n0\r\n\r\n", false},      // a malformed chunk size
      {"chunked", "2;\x01\r\nok\r\n0\r\n\r\n", false},  // a malformed chunk extension
      {"chunked", chunked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding + " " + c.body);
    Raw raw(running->port());
    raw.send(post("/api/wide/echo", "Transfer-Encoding: " + c.coding + "\r\n", c.body) + next);
    bool closed = false;
    const auto count = [](const std::string& text) {
      std::size_t n = 0;
      for (auto at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
      return n;
    };
    std::string got;
    if (c.served) {
      // Both replies however long they take, then a moment to show the connection stays.
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (!(count(got) == 2 && got.ends_with("}")) && std::chrono::steady_clock::now() < end)
        got += raw.read_some(1000ms);
      got += raw.read_until_closed(200ms, &closed);
    } else {
      got = raw.read_until_closed(30s, &closed);
    }
    const std::size_t replies = count(got);
    if (c.served) {
      EXPECT_EQ(replies, 2u) << got;
      EXPECT_FALSE(closed);
      continue;
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
    EXPECT_TRUE(got.find("\r\nConnection: close\r\n") != std::string::npos ||
                got.find("\r\nconnection: close\r\n") != std::string::npos)
        << got;
    EXPECT_EQ(replies, 1u) << got;
    EXPECT_TRUE(closed);
  }
}

TEST(ServerLimits, TwoHundredSixtySlowBodiesLeaveRoomForOthers) {
  // Each sends its headers and a byte, then a byte a second: their deadlines
  // are far away, the cap is what they would take.
  auto running = start({});
  ASSERT_TRUE(running);
  const auto port = running->port();
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 260; ++i) {
    slow.push_back(std::make_unique<Raw>(port));
    slow.back()->send(post("/api/wide/echo", "Content-Length: 65536\r\n", "a"));
  }
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(1000ms);
    for (auto& c : slow) c->send("a");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(served(port)) << round;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms);
  }
  size_t open = 0;
  for (auto& c : slow) {
    bool closed = false;
    c->read_until_closed(1ms, &closed);
    if (!closed) ++open;
  }
  EXPECT_LE(open, 256u);
  EXPECT_GE(open, 250u);
}

TEST(ServerLimits, BodiesInMemoryAndOnDiskShareTheirTotals) {
  orv_test::TempDir tmp;
  ServerSettings s;
  s.body_memory = 4u << 20;
  s.spill_disk = 5u << 20;
  s.temp_dir = tmp.path / "temp";
  auto running = start(s);
  ASSERT_TRUE(running);
  const auto port = running->port();
  const auto files = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(s.temp_dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };

  // Memory (a body holds less than twice its size): two bodies of 1 MB held
  // at once fit in 4 MiB, a third of 3 MB passes the total.
  {
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<Raw>(port));
      held.back()->send(post("/api/wide/echo", "Content-Length: 1000000\r\n", std::string(900'000, 'm')));
    }
    std::this_thread::sleep_for(300ms);
    Raw third(port);
    third.send(post("/api/wide/echo", "Content-Length: 3000000\r\n", std::string(3'000'000, 'm')));
    EXPECT_EQ(third.read_until_closed(4000ms).substr(0, 12), "HTTP/1.1 413");
    EXPECT_TRUE(served(port));
    held[0]->send(std::string(100'000, 'm'));
    EXPECT_NE(held[0]->read_reply().find("\"message\":\"1000000\""), std::string::npos);
  }
  // Given back when the held ones close.
  EXPECT_TRUE(orv_test::eventually([&] {
    Raw again(port);
    again.send(post("/api/wide/echo", "Content-Length: 2000000\r\n", std::string(2'000'000, 'm')));
    return again.read_reply().find("\"message\":\"2000000\"") != std::string::npos;
  }));

  // Disk: an upload of 2.4 MB spills its body and then its part (about
  // 4.8 MB in all, under the total); a second one at the same time passes it.
  const std::string boundary = "xyzzy";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
                           std::string(2'400'000, 'u') + "\r\n--" + boundary + "--\r\n";
  const std::string headers = "Content-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  {
    Raw one(port);
    one.send(post("/api/wide/parts", headers, body));
    EXPECT_NE(one.read_reply(5000ms).find("\"message\":\"1\""), std::string::npos);
  }
  EXPECT_TRUE(orv_test::eventually([&] { return files() == 0; }));
  {
    Raw holder(port);
    holder.send(post("/api/wide/parts", headers, body.substr(0, body.size() - 10)));
    // The spilled body, in the server's own folder.
    EXPECT_TRUE(orv_test::eventually([&] { return files() == 1; }));
    Raw second(port);
    second.send(post("/api/wide/parts", headers, body));
    EXPECT_EQ(second.read_reply(5000ms).substr(0, 12), "HTTP/1.1 413");
    // The holder gives up: its file goes with its request.
  }
  EXPECT_TRUE(orv_test::eventually([&] { return files() == 0; }));
  EXPECT_TRUE(served(port));
}

TEST(ServerLimits, AcceptBacksOffWhileDescriptorsRunOut) {
  std::optional<orv_test::LogCapture> log(std::in_place, "orv_app_lib::server", spdlog::level::info, "%v");

  auto running = start({});
  ASSERT_TRUE(running);
  const auto port = running->port();
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto fd = std::stoul(e.path().filename().string());
    if (fd + 64 > low.rlim_cur) low.rlim_cur = fd + 64;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken, then three clients connect, each in a descriptor
  // freed for it: the kernel completes them, accept cannot. The sockets are
  // made before any connects, so a retried accept cannot take a freed one.
  std::vector<int> fill;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fill.push_back(fd);
  std::vector<int> sockets;
  for (int i = 0; i < 3 && !fill.empty(); ++i) {
    ::close(fill.back());
    fill.pop_back();
  }
  for (int i = 0; i < 3; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  std::vector<int> pending;
  for (int fd : sockets) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pending.push_back(fd);
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(2500ms);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  for (int fd : fill) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(pending.size(), 3u);
  const auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), 500ms) << "the accept loops spin";

  // Served once descriptors are back.
  const std::string request = post("/api/open/echo", "Content-Length: 1\r\n", "a");
  (void)!::send(pending[0], request.data(), request.size(), MSG_NOSIGNAL);
  pollfd p{pending[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 3000), 1);
  for (int fd : pending) ::close(fd);
  running->stop();
  const std::string text = log->text();
  log.reset();

  std::size_t warnings = 0;
  for (auto at = text.find("HTTP server accept failed: "); at != std::string::npos;
       at = text.find("HTTP server accept failed: ", at + 1))
    ++warnings;
  EXPECT_GE(warnings, 1u) << text;
  EXPECT_LE(warnings, 4u) << text;  // at most one a second over 2.5 s
  EXPECT_NE(text.find("; retrying in 100 ms"), std::string::npos) << text;
}

}  // namespace server_limits_test
