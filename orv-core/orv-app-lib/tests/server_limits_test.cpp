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
#include "orv_test/log.hpp"

namespace server_limits_test {

using namespace orv_app_lib;
using namespace orv_app_lib::server::server;
using namespace std::chrono_literals;
using web::Request;

namespace {

// A blocking client of 127.0.0.1 that reads with a deadline.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
  // Reads until the reply's end of headers and `body_bytes` more.
  std::string read_reply(std::chrono::milliseconds limit = 3000ms) {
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

void limit_routes(web::Scope& root) {
  auto& open = root.scope("/api/open");
  open.data().insert(std::make_shared<web::BodyPolicy>(web::BodyPolicy{64, "", nullptr}));
  open.post("/login/{uid}", [](Request& r) {
    const auto id = std::stoi(std::string(*r.match_info("uid")));
    r.session.insert("uid", common::json::to_string(web::auth::User{id, "u" + std::to_string(id), false, false}));
    return web::request::render::json(r, web::success_message("signed in"), 200);
  });
  open.post("/echo", [](Request& r, web::Bytes b) {
    return web::request::render::json(r, web::success_message(std::to_string(b.value.size())), 200);
  });
  auto& closed = root.scope("/api/closed");
  closed.data().insert(std::make_shared<web::BodyPolicy>(web::BodyPolicy{
      std::nullopt, "uid", [] { return error::error_response(error::ResponseError::Unauthorized); }}));
  closed.post("/echo", [](Request& r, web::Bytes b) {
    return web::request::render::json(r, web::success_message(std::to_string(b.value.size())), 200);
  });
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
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n" + body;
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
    std::string status;   // the reply's status line
    std::string has;      // a text the reply holds
    bool body_unread;     // answered with only the headers sent
  };
  const std::string origin = "Origin: http://extra.example:9000\r\n";
  const std::vector<Case> cases = {
      // No session: error 1 through the CORS layer, then closed.
      {post("/api/closed/echo", origin + "Content-Length: 1000000\r\n"), "HTTP/1.1 200", "\"code\":1", true},
      {post("/api/closed/echo", "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 200", "\"code\":1", true},
      // A session that opens but lacks the key.
      {post("/api/closed/echo", "Cookie: sessionid=garbage\r\nContent-Length: 5\r\n"), "HTTP/1.1 200", "\"code\":1",
       true},
      // Route matching first: 404 and 405 keep their answers; no body, no check.
      {post("/api/closed/nothing", "Content-Length: 2\r\n", "{}"), "HTTP/1.1 404", "", false},
      {"PUT /api/closed/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405", "", false},
      {post("/api/closed/echo", "Content-Length: 0\r\n"), "HTTP/1.1 200", "\"message\":\"0\"", false},
      {post("/api/closed/echo", cookie + "Content-Length: 3\r\n", "abc"), "HTTP/1.1 200", "\"message\":\"3\"", false},
      // A tighter scope limit, with the general limit's text.
      {post("/api/open/echo", "Content-Length: 65\r\n"), "HTTP/1.1 413",
       "Payload (65 bytes) is larger than allowed (limit: 64 bytes).", true},
      {post("/api/open/echo", "Transfer-Encoding: chunked\r\n", "41\r\n" + std::string(65, 'a') + "\r\n0\r\n\r\n"),
       "HTTP/1.1 413", "Payload is larger than allowed (limit: 64 bytes).", false},
      {post("/api/open/echo", "Content-Length: 64\r\n", std::string(64, 'a')), "HTTP/1.1 200", "\"message\":\"64\"",
       false},
  };
  for (const auto& c : cases) {
    Raw cl(port);
    cl.send(c.request);
    auto reply = c.body_unread ? cl.read_until_closed(3000ms) : cl.read_reply();
    EXPECT_EQ(reply.substr(0, 12), c.status) << c.request << "\n" << reply;
    EXPECT_NE(reply.find(c.has), std::string::npos) << c.request << "\n" << reply;
    if (c.body_unread) {
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    }
  }
  Raw cors(port);
  cors.send(post("/api/closed/echo", origin + "Content-Length: 10\r\n"));
  EXPECT_NE(cors.read_until_closed(3000ms).find("Access-Control-Allow-Origin: http://extra.example:9000"),
            std::string::npos);
}

TEST(ServerLimits, SlowHeadersAndStalledBodiesAreClosed) {
  ServerSettings s;
  s.header_timeout = 800ms;
  s.body_timeout = 800ms;
  auto running = start(s);
  ASSERT_TRUE(running);
  const auto port = running->port();

  Raw headers(port);
  headers.send("POST /api/open/echo HTTP/1.1\r\nHost: x\r\n");
  bool closed = false;
  const auto t0 = std::chrono::steady_clock::now();
  headers.read_until_closed(3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);

  // A body that keeps coming stays open past the time-out; once it stalls, it is closed.
  Raw body(port);
  body.send(post("/api/open/echo", "Content-Length: 40\r\n", "a"));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(300ms);
    body.send("a");
  }
  body.read_until_closed(100ms, &closed);
  EXPECT_FALSE(closed);
  body.read_until_closed(3000ms, &closed);
  EXPECT_TRUE(closed);
}

TEST(ServerLimits, AcceptingPausesAtTheConnectionCap) {
  auto running = start({});
  ASSERT_TRUE(running);
  const auto port = running->port();
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(held.back()->ok());
  }
  std::this_thread::sleep_for(300ms);
  Raw late(port);  // the kernel completes it; the server does not take it yet
  late.send(post("/api/open/echo", "Content-Length: 1\r\n", "a"));
  EXPECT_EQ(late.read_reply(500ms), "");
  held.pop_back();
  EXPECT_NE(late.read_reply(3000ms).find("HTTP/1.1 200"), std::string::npos);
}

TEST(ServerLimits, AcceptBacksOffWhileDescriptorsRunOut) {
  std::optional<orv_test::LogCapture> log(std::in_place, "", spdlog::level::info, "%v");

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
