// Starts the server on port 0 and drives it with Python's http.client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/multipart_capped.hpp"
#include "orv_test/log.hpp"

namespace server_test {

using namespace orv_app_lib;
using namespace orv_app_lib::server::server;
using web::Request;

namespace {

// The name is made of two random draws, so tests running at the same time do not share a
// directory. It exists on disk when the function returns, and deleting it is left to the caller.
std::filesystem::path fresh_dir() {
  std::random_device rd;
  auto d = std::filesystem::temp_directory_path() / ("orv-web-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(d);
  return d;
}

// Returns the digest as 64 lowercase hex digits. It reads the file in blocks, so an upload of any
// size is hashed without being held in memory whole.
std::string sha256_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The last block is usually short, which makes read fail, so the loop also continues while
  // gcount is positive; without that the tail would be missing from the hash. A 70000-byte file
  // gives one full block and then 4464 bytes.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  static const char* k = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte goes first, so 0xAF becomes "af".
    hex.push_back(k[md[i] >> 4]);
    hex.push_back(k[md[i] & 15]);
  }
  return hex;
}

// Fixed set of routes shared by the tests, each one exercising a different way in or out of a
// handler: plain replies, a JSON body, path parameters, the session, returned errors and multipart
// forms.
void test_routes(orv_app_lib::server::router::Scope& root) {
  auto& api = root.scope("/api");
  api.get("/ping", [](Request& r) { return web::request::render::json(r, web::success_message("pong"), 200); });
  api.post("/ping", [](Request& r) { return web::request::render::json(r, web::success_message("posted"), 201); });
  // Replies with the length of the decoded string, not of the raw body, so the three bytes "x" in
  // quotes give 1. The handler itself can only answer 200; the 400 and 413 replies the tests
  // expect are settled before it runs.
  api.post("/echo", [](Request& r, web::Json<std::string> body) {
    return web::request::render::json(r, web::success_message(std::to_string(body.value.size())), 200);
  });
  api.post("/login/{uid}", [](Request& r) {
    // The uid segment must be a decimal number that fits an int, since stoi throws on anything
    // else. /login/7 stores user 7 with the name u7.
    const auto id = std::stoi(std::string(*r.match_info("uid")));
    r.session.insert("uid", common::json::to_string(web::auth::User{id, "u" + std::to_string(id), false, false}));
    return web::request::render::json(r, web::success_message("signed in"), 200);
  });
  api.post("/logout", [](Request& r) {
    r.session.purge();
    return web::request::render::json(r, web::success_message("signed out"), 200);
  });
  // Shows the session as the server sees it: the message is the JSON text stored by the login
  // route, or "anonymous" when no uid is present, as after a logout.
  api.get("/whoami", [](Request& r) {
    return web::request::render::json(r, web::success_message(r.session.get("uid").value_or("anonymous")), 200);
  });
  api.get("/fail/code", [](Request&) -> web::HandlerResult {
    return orv_util::err(error::Error(error::ResponseError::RecipeIsActive));
  });
  api.get("/fail/io", [](Request&) -> web::HandlerResult {
    return orv_util::err(error::Error::io(std::make_error_code(std::errc::permission_denied)));
  });
  // Describes each form field in a JSON object keyed by field name: a file becomes its size and
  // hash, a text field its value. The client can compare these with what it sent.
  api.post("/upload", [](Request& r, web::Multipart m) {
    std::string out = "{";
    for (const auto& f : m.form.fields) {
      // The opening brace makes the length 1, so a comma is written only from the second field on.
      if (out.size() > 1) out += ",";
      out += "\"" + f.name + "\":";
      if (f.file)
        out += "{\"size\":" + std::to_string(f.file->size) + ",\"sha256\":\"" + sha256_file(f.file->path) + "\"}";
      else {
        // The text is appended as write_json_string leaves it, with no quotes added here, so that
        // call has to supply both the quotes and the escapes.
        std::string s;
        web::write_json_string(s, f.text);
        out += s;
      }
    }
    out += "}";
    web::JSONResponse<web::RawJson> env;
    // The object is already JSON text; RawJson puts it in the envelope as it stands instead of
    // encoding it as a string.
    env.data = web::RawJson{out};
    return web::request::render::json(r, env, 200);
  });
}

// Sends raw bytes and reads until the server closes (or 5 s pass); returns the reply.
std::string exchange(uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit applies to each recv separately, so a long reply that keeps arriving may take more
  // than five seconds in total.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // The write side is already shut, which tells the server that no further request will come,
    // while replies can still be read. The loop ends on 0 (closed) and on -1 (timeout or error)
    // alike, and the caller gets whatever arrived before that. A failed connect gives an empty
    // string.
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

TEST(Server, AccessLogNamesEveryParsedRequest) {
  // The pattern keeps the message alone, without time or level, so the expected fragments can be
  // compared with the access line directly.
  orv_test::LogCapture log("orv_app_lib::server", spdlog::level::info, "%v");

  ServerSettings s;
  s.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; the real number is known only from the running server
  // after start.
  s.port = 0;
  s.static_root = fresh_dir() / "nothing";
  Server server;
  server.register_state(nullptr).register_settings(s).register_service(test_routes);
  auto running = server.start();
  ASSERT_TRUE(running);
  const auto port = running->port();

  struct Case {
    const char* name;
    std::string request;
    // A fragment to look for, not the whole line, so the parts that vary between runs can be left
    // out.
    const char* line;  // expected in the log; nullptr: nothing logged
    const char* status_line;
  };
  // The 37 in the second case is the byte length of the pong reply body. Both oversize cases send
  // far less than they announce: the first sends headers only, the second declares a chunk of
  // 0x7A1201, which is 8000001 bytes, and sends 4096. A 413 therefore has to come from the
  // declared size, without waiting for the rest.
  const Case cases[] = {
      {"HTTP/1.0", "GET /api/ping?x=1 HTTP/1.0\r\nUser-Agent: ua\r\n\r\n",
       "127.0.0.1 \"GET /api/ping?x=1 HTTP/1.0\" 200 ", "HTTP/1.0 200"},
      {"HTTP/1.1", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: r\r\nConnection: close\r\n\r\n",
       "\"GET /api/ping HTTP/1.1\" 200 37 \"r\" \"-\" ", "HTTP/1.1 200"},
      {"declared length over the limit",
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
       "8000001\r\n\r\n",
       "\"POST /api/echo HTTP/1.1\" 413 ", "HTTP/1.1 413"},
      {"chunked body over the limit",
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n7A1201\r\n" +
           std::string(4096, 'x'),
       "\"POST /api/echo HTTP/1.1\" 413 ", "HTTP/1.1 413"},
      {"wrong content type",
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: "
       "close\r\n\r\n\"x\"",
       "\"POST /api/echo HTTP/1.1\" 400 ", "HTTP/1.1 400"},
      {"unparsable head", "NOT A REQUEST\r\n\r\n", nullptr, "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the line count below covers one request only.
    log.clear();
    const std::string reply = exchange(port, c.request);
    // rfind with position 0 looks at the start of the string only, which makes this a prefix test.
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply.substr(0, 80);
    const std::string lines = log.text();
    if (c.line) {
      EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
      // Exactly one newline means the request was logged once, rejected ones included.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    } else {
      EXPECT_EQ(lines, "");
    }
  }
  running->stop();
}

// A streamed body goes out as a chunked reply, a piece per call; a failing
// piece cuts the reply short: no last chunk, the connection closed, one
// error line.
TEST(Server, StreamedBodyIsChunkedAndCutShortOnError) {
  // Capturing from error level up keeps the access lines out, so a case without a failure expects
  // an empty log. The default pattern puts the level before the message.
  orv_test::LogCapture log("orv_app_lib::server", spdlog::level::err);
  ServerSettings s;
  s.host = "127.0.0.1";
  s.port = 0;
  Server server;
  server.register_state(nullptr).register_settings(s).register_service([](orv_app_lib::server::router::Scope& root) {
    root.scope("/api/stream").get("/{how}", [](Request& r) -> web::HandlerResult {
      // The text given here is sent ahead of the streamed pieces and forms the first chunk,
      // "head,".
      auto resp = web::Response::with_body(200, "text/csv", "head,");
      const bool fails = r.match_info("how") == "fails";
      // The return value says whether to call again. For "works" the calls give "piece1," and
      // true, nothing and true, then "piece3," and false. The counter lives in the closure, so
      // each request starts again from 1.
      resp.stream = [n = 0, fails](std::string& out) mutable -> web::BodyChunk {
        ++n;
        // Fails on the second call, when the head and the first piece have already been produced
        // and the 200 status can no longer be replaced by an error reply.
        if (fails && n == 2) return orv_util::err(std::string("disk gone"));
        // A chunk of size zero would mark the end of the body, so an empty piece must be skipped,
        // not written.
        if (n == 2) return true;  // an empty piece sends nothing
        out = "piece" + std::to_string(n) + ",";
        return n < 3;
      };
      return resp;
    });
    test_routes(root);
  });
  auto running = server.start();
  ASSERT_TRUE(running);
  const auto port = running->port();
  const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string pong = "{\"message\":\"pong\",\"status\":\"success\"}";

  struct Case {
    const char* name;
    std::string request;
    std::string body;       // after the head of the first reply
    bool keeps_connection;  // the pipelined ping is answered
    const char* logged;
  } cases[] = {
      {"HTTP/1.1", "GET /api/stream/works HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + ping,
       "5\r\nhead,\r\n7\r\npiece1,\r\n7\r\npiece3,\r\n0\r\n\r\n", true, ""},
      {"HTTP/1.1, failing piece", "GET /api/stream/fails HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + ping,
       "5\r\nhead,\r\n7\r\npiece1,\r\n", false, "error Reply cut short: disk gone\n"},
      {"HTTP/1.0: ended by the close", "GET /api/stream/works HTTP/1.0\r\n\r\n", "head,piece1,piece3,", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string reply = exchange(port, c.request);
    const auto head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply;
    const std::string head = reply.substr(0, head_end);
    const bool chunked = head.find("\r\nTransfer-Encoding: chunked") != std::string::npos;
    // HTTP/1.0 has no chunked encoding, so the header must appear exactly when the request was
    // made with HTTP/1.1.
    EXPECT_EQ(chunked, c.request.find("HTTP/1.1") != std::string::npos) << head;
    // The total length is unknown when the head goes out, so none may be announced.
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    const std::string rest = reply.substr(head_end + 4);
    if (c.keeps_connection) {
      // This has to stop the test on a mismatch, because the substr below relies on the body being
      // present in full.
      ASSERT_EQ(rest.rfind(c.body, 0), 0u) << rest;
      const std::string second = rest.substr(c.body.size());
      EXPECT_EQ(second.rfind("HTTP/1.1 200", 0), 0u) << second;
      EXPECT_TRUE(second.ends_with(pong)) << second;
    } else {
      // Equality, not a prefix: after a cut reply neither a last chunk nor an answer to the
      // pipelined ping may follow.
      EXPECT_EQ(rest, c.body);
    }
    EXPECT_EQ(log.text(), c.logged);
  }
  running->stop();
}

// A reply larger than the socket takes at once goes out whole, and the next
// reply on the connection follows it.
TEST(Server, ReplyLargerThanTheSocketBufferArrivesWholeBeforeTheNext) {
  ServerSettings s;
  s.host = "127.0.0.1";
  s.port = 0;
  s.static_root = fresh_dir() / "nothing";
  // 16 << 20 is 16777216 bytes, the Content-Length expected below. The handler captures this
  // string by reference, so it is declared before the server and must outlive it.
  const std::string big(16u << 20, 'b');
  Server server;
  server.register_state(nullptr).register_settings(s).register_service([&](orv_app_lib::server::router::Scope& root) {
    test_routes(root);
    root.get("/big", [&](Request&) -> web::HandlerResult { return web::Response::with_body(200, "text/plain", big); });
  });
  auto running = server.start();
  ASSERT_TRUE(running);
  const std::string reply = exchange(running->port(),
                                     "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                     "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // Compared byte for byte, so adding, renaming or reordering a default header breaks this test.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Frame-Options: DENY\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: 16777216\r\n\r\n";
  ASSERT_EQ(reply.rfind(head, 0), 0u) << reply.substr(0, 120);
  // Checked first, so the comparisons at fixed offsets below stay inside the reply.
  ASSERT_GE(reply.size(), head.size() + big.size());
  EXPECT_EQ(reply.compare(head.size(), big.size(), big), 0);
  // 17 is the length of the status line with its line break. Finding it right after the big body
  // shows that no byte was lost, added or mixed in between the replies.
  EXPECT_EQ(reply.compare(head.size() + big.size(), 17, "HTTP/1.1 200 OK\r\n"), 0);
  EXPECT_NE(reply.find("pong", head.size() + big.size()), std::string::npos);
  running->stop();
}

TEST(Server, DrivenByPythonClient) {
  auto dir = fresh_dir();
  std::filesystem::create_directories(dir / "static" / "spa" / "sub");
  std::ofstream(dir / "static" / "spa" / "index.html") << "<html>index</html>";
  std::ofstream(dir / "static" / "spa" / "sub" / "index.html") << "<html>sub</html>";
  // Placed beside the static folder, not in it, so a path that climbed out of static_root would
  // have something to find.
  std::ofstream(dir / "secret.txt") << "outside";

  ServerSettings s;
  s.host = "127.0.0.1";
  s.port = 0;
  s.static_root = dir / "static";
  // The list is separated by commas; the second entry has a leading space and a trailing slash.
  s.cors_origins = "http://extra.example:9000, https://other.example/";
  Server server;
  server.register_state(nullptr)
      .register_settings(s)
      .register_service(test_routes)
      .register_jobs(jobs::configure)
      .register_on_start_jobs(jobs::on_start);
  auto running = server.start();
  ASSERT_TRUE(running) << running.error().debug();
  auto port = running->port();
  ASSERT_NE(port, 0);

  // A second server on the same address fails to bind.
  ServerSettings s2 = s;
  // The port must be the one in use; leaving 0 would get a free port and the second start would
  // succeed.
  s2.port = port;
  Server second;
  second.register_state(nullptr).register_settings(s2);
  auto again = second.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), error::Error::Kind::Io);

  // The script gets the port as its only argument and reports through its exit status, where 0
  // means that its checks passed.
  std::string cmd = std::string("python3 ") + ORV_TEST_DIR + "/http_client.py " + std::to_string(port);
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // The server is stopped before its static folder is deleted.
  running->stop();
  std::filesystem::remove_all(dir);
}

TEST(Server, MissingStateAndStaticFolder) {
  // No state was registered at all here. The server below registers a null state and does start,
  // so what counts is that the call was made, not that the pointer is set.
  Server none;
  auto r = none.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Generic(\"Missing AppState\")");

  ServerSettings s;
  s.port = 0;
  s.static_root = fresh_dir() / "nothing";  // no spa folder: the API still runs
  Server server;
  server.register_state(nullptr).register_settings(s).register_service(test_routes);
  auto running = server.start();
  ASSERT_TRUE(running);
  // Stopping a server that is already stopped must do no harm.
  running->stop();
  running->stop();
}

TEST(SessionKey, FirstSixtyFourBytesOrNone) {
  using server::session::key_from_text;
  // One character short of the 64 needed gives no key.
  EXPECT_FALSE(key_from_text(std::string(63, 'a')));
  // Ends up as 64 times 'a' followed by 36 times 'b', 100 characters; the part after the first 64
  // must not affect the key.
  std::string k100(36, 'b');
  k100 = std::string(64, 'a') + k100;
  auto a = key_from_text(std::string(64, 'a'));
  auto b = key_from_text(k100);
  // Both must hold a key before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  server::session::CookieCodec c1(*a), c2(server::session::random_key());
  std::map<std::string, std::string> m{{"uid", "{\"id\":1}"}};
  auto sealed = c1.seal(m);
  EXPECT_EQ(c1.open(sealed), m);
  EXPECT_FALSE(c2.open(sealed));  // a cookie from before a key change does not restore the session
  std::string tampered = sealed;
  // The replacement always differs from the character it overwrites: 'A' becomes 'B', and anything
  // else becomes 'A'.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(c1.open(tampered));
  // The whole header value is fixed here, including the order of the attributes.
  EXPECT_EQ(server::session::set_cookie("v"), "sessionid=v; HttpOnly; SameSite=Lax; Path=/");
}

}  // namespace server_test
