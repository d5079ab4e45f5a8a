/*
 * Checks reply_head against Boost.Beast: library_bytes serializes the same reply through the
 * library, and the head plus the body must match it byte for byte. A second test covers replies
 * for which reply_head gives no head.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/reply_head.hpp"

namespace reply_head_test {

namespace http = boost::beast::http;
using orv_app_lib::server::server::reply_head;
using orv_app_lib::web::Response;

// What the HTTP library writes for the reply, head and body.
std::string library_bytes(const Response& resp, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  // Beast's insert puts a repeated name right after the last field of that name, ignoring case, so
  // set-cookie b=2 is written before Vary.
  for (const auto& [n, v] : resp.headers.items()) res.insert(n, v);
  res.body() = resp.body;
  res.keep_alive(keep_alive);
  // Has to follow the body assignment, since Content-Length is computed from the body: 20 for the
  // first reply, 0 for the 404.
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

Response reply(uint16_t status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Response r;
  r.status = status;
  for (auto& [n, v] : headers) r.headers.add(std::move(n), std::move(v));
  r.body = std::move(body);
  return r;
}

TEST(ReplyHead, WritesWhatTheLibraryWrites) {
  const std::vector<Response> replies{
      reply(200, {{"Content-Type", "application/json"}, {"Vary", "Origin"}}, R"({"status":"success"})"),
      reply(404, {}, ""),
      reply(405, {{"Allow", "GET, POST"}}, ""),
      reply(400, {{"content-type", "text/plain; charset=utf-8"}}, "Origin is not allowed to make this request"),
      reply(500, {{"X-Unknown-Field", "1"}}, "x"),
      reply(299, {}, "unnamed status"),
      // A repeated name joins the first field of that name.
      reply(200, {{"Set-Cookie", "a=1"}, {"Vary", "Origin"}, {"set-cookie", "b=2"}, {"X", "y"}}, "{}"),
  };
  for (const auto& r : replies)
    for (unsigned version : {10u, 11u})
      for (bool keep_alive : {true, false}) {
        SCOPED_TRACE(testing::Message() << r.status << " HTTP/" << version << " keep-alive " << keep_alive);
        auto head = reply_head(r, version, keep_alive);
        ASSERT_TRUE(head);
        EXPECT_EQ(*head + r.body, library_bytes(r, version, keep_alive));
      }
}

// The refusal depends on the status (204, 304, 101) or on a field name that sets framing or
// connection handling. Names match in either case, as the lowercase connection shows.
TEST(ReplyHead, LeavesToTheLibraryWhatItManages) {
  for (const auto& r :
       {reply(204, {}, ""), reply(304, {}, ""), reply(101, {}, ""), reply(200, {{"Content-Length", "3"}}, "abc"),
        reply(200, {{"connection", "close"}}, ""), reply(200, {{"Transfer-Encoding", "chunked"}}, "")})
    EXPECT_FALSE(reply_head(r, 11, true)) << r.status;
}

}  // namespace reply_head_test
