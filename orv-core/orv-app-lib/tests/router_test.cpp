/*
 * Drives the router in memory, without sockets: a test builds a Router, registers handlers and
 * passes hand-made requests to dispatch, or to resolve followed by admit or dispatch_later. The
 * cases pin down how a path picks its handler, what runs before that handler and which status a
 * refusal gets. Handlers and gates count their runs in locals captured by reference, so a test can
 * tell a refusal from a handler that ran. The last test checks the query decoding by itself.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/server/router.hpp"

namespace router_test {

using namespace orv_app_lib::web;
using namespace orv_app_lib::server::router;

namespace {
Request make(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}
Response text(std::string s) { return Response::with_body(200, "text/plain", std::move(s)); }
}  // namespace

TEST(Router, ScopesResourcesAndMethods) {
  Router root;
  root.default_service([](Request&) -> HandlerResult { return Response::empty(404); });
  auto& api = root.scope("/api");
  auto& app = api.scope("/app");
  app.post("/device/add/{user_id}",
           [](Request& r) { return text("add " + std::string(r.match_info("user_id").value_or("?"))); });
  // A parameter without a pattern covers one non-empty segment, so /device/add/ matches neither
  // this resource nor the one above and ends as 404.
  app.get("/device/{id}", [](Request& r) { return text("get " + std::string(*r.match_info("id"))); });
  app.get("/device/add/{user_id}", [](Request&) { return text("get-add"); });  // joins the resource above
  // The .* pattern lets the parameter run across slashes, so rest is a/b.txt for /files/a/b.txt.
  app.get("/files/{rest:.*}", [](Request& r) { return text("tail " + std::string(*r.match_info("rest"))); });
  root.scope("/api").get("/late", [](Request&) { return text("never"); });  // shadowed by the first /api
  // Takes the paths that no scope claims. A scope prefix matches whole segments only, so /apix
  // lands here, while /api/app/nothing stays with its scope and gets 404 instead of falling
  // through.
  root.service("/", [](Request&) -> HandlerResult { return text("static"); });

  struct Case {
    std::string method, path;
    uint16_t status;
    std::string body;
  };
  std::vector<Case> cases{
      {"POST", "/api/app/device/add/7", 200, "add 7"},
      {"GET", "/api/app/device/add/7", 200, "get-add"},
      {"GET", "/api/app/device/9", 200, "get 9"},
      {"GET", "/api/app/files/a/b.txt", 200, "tail a/b.txt"},
      {"GET", "/api/app/device/add/", 404, ""},  // an empty parameter matches nothing
      {"GET", "/api/app/nothing", 404, ""},
      {"GET", "/api/late", 404, ""},
      {"GET", "/apix", 200, "static"},
      {"GET", "/index.html", 200, "static"},
  };
  for (auto& c : cases) {
    auto req = make(c.method, c.path);
    auto r = root.dispatch(req);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  // The path matches a resource but the method does not, which gives 405 rather than 404. Allow
  // lists the methods of the joined resource in the order they were registered: POST, then GET.
  auto req = make("DELETE", "/api/app/device/add/7");
  auto r = root.dispatch(req);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->headers.get("Allow").value_or(""), "POST, GET");
}

TEST(Router, InnermostDataWins) {
  Router root;
  // Data is looked up by type, so this int and the one in the scope compete for the same
  // app_data<int>() call. The scope's 2 hides the 1 for /s/x, and /y, outside the scope, still
  // sees 1.
  root.data().insert(std::make_shared<int>(1));
  auto& s = root.scope("/s");
  s.data().insert(std::make_shared<int>(2));
  s.get("/x", [](Request& r) { return text(std::to_string(*r.app_data<int>())); });
  root.get("/y", [](Request& r) { return text(std::to_string(*r.app_data<int>())); });
  auto a = make("GET", "/s/x");
  EXPECT_EQ(root.dispatch(a)->body, "2");
  auto b = make("GET", "/y");
  EXPECT_EQ(root.dispatch(b)->body, "1");
}

namespace {
// The target type for both Query and Form: each hands its decoded pairs to from_query, and an
// error from there becomes a 400 without the handler being run.
struct Named {
  std::string name;
  static orv_util::Result<Named, std::string> from_query(const QueryPairs& q) {
    bool repeated = false;
    auto v = query_value(q, "name", &repeated);
    // Tested before the missing case, so name=a&name=b is refused instead of one of the two values
    // being picked silently.
    if (repeated) return orv_util::err(std::string("duplicate field `name`"));
    if (!v) return orv_util::err(std::string("missing field `name`"));
    return Named{*v};
  }
};
}  // namespace

TEST(Router, ExtractorsRejectBeforeHandler) {
  Router root;
  int ran = 0;
  // Json<std::string> yields the JSON text as it was sent, not a decoded string, which is why the
  // reply equals the request body.
  root.post("/j", [&](Request&, Json<std::string> body) {
    ++ran;
    return text(body.value);
  });
  root.get("/q", [&](Request&, Query<Named> q) {
    ++ran;
    return text(q->name);
  });
  root.post("/f", [&](Request&, Form<Named> q) {
    ++ran;
    return text(q->name);
  });

  auto j = make("POST", "/j");
  j.headers.add("Content-Type", "application/json");
  j.body = R"({"a":1})";
  EXPECT_EQ(root.dispatch(j)->body, R"({"a":1})");

  auto bad_type = make("POST", "/j");
  bad_type.headers.add("Content-Type", "text/plain");
  // Valid JSON, so only the content type can cause the 400.
  bad_type.body = "{}";
  EXPECT_EQ(root.dispatch(bad_type)->status, 400);

  auto bad_json = make("POST", "/j");
  // The charset parameter does not spoil the content type match; the message checked below shows
  // that the refusal came from parsing the body.
  bad_json.headers.add("Content-Type", "application/json; charset=utf-8");
  bad_json.body = "{";
  auto r = root.dispatch(bad_json);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("Json deserialize error"), std::string::npos);

  auto big = make("POST", "/j");
  big.headers.add("Content-Type", "application/json");
  // Spaces alone are not valid JSON either, so getting 413 and not 400 shows that the size is
  // checked before the text is parsed.
  big.body = std::string(8'000'001, ' ');
  EXPECT_EQ(root.dispatch(big)->status, 413);

  auto q = make("GET", "/q");
  // Plus becomes a space and %21 an exclamation mark; the extra field x is ignored because
  // from_query never asks for it.
  q.query = "name=a+b%21&x=1";
  EXPECT_EQ(root.dispatch(q)->body, "a b!");
  auto q2 = make("GET", "/q");
  q2.query = "name=a&name=b";
  EXPECT_EQ(root.dispatch(q2)->status, 400);

  auto f = make("POST", "/f");
  f.headers.add("Content-Type", "application/x-www-form-urlencoded");
  f.body = "name=%E2%82%AC";
  EXPECT_EQ(root.dispatch(f)->body, "\xE2\x82\xAC");
  // One accepted request per route, j, q and f; the four refused ones never reached a handler.
  EXPECT_EQ(ran, 3);
}

TEST(Router, AGateRunsOnceBeforeItsHandlerAndHandsItWhatItFound) {
  // The gate lets in requests whose path parameter is "ok" and hands the
  // handler a number; it counts its runs.
  int runs = 0;
  Router root;
  const Gate gate = [&runs](const Request& r, AppData& found) -> orv_util::Status<orv_app_lib::error::Error> {
    ++runs;
    // An error here makes dispatch return an error instead of a Response, which is why the cases
    // test the result itself and not a status.
    if (r.match_info("who") != "ok") return orv_util::err(orv_app_lib::error::Error::generic("refused"));
    found.insert(std::make_shared<int>(7));
    return orv_util::Ok{};
  };
  root.route(
      "POST", "/{who}",
      [](Request& r) -> HandlerResult {
        // Null when the gate's find did not reach the request; the reply would then be "none" and
        // fail the comparison with "7".
        auto n = r.app_data<int>();
        return text(n ? std::to_string(*n) : "none");
      },
      gate);
  struct Case {
    std::string what, path;
    bool admitted_first;  // passed the gate on its head, as the server does before a body
    bool ok;
    int runs;
  };
  const std::vector<Case> cases = {
      {"let in", "/ok", false, true, 1},
      {"refused", "/no", false, false, 1},
      {"let in before its body", "/ok", true, true, 1},
  };
  for (const auto& c : cases) {
    runs = 0;
    auto req = make("POST", c.path);
    if (c.admitted_first) {
      auto head = make("POST", c.path);
      auto t = root.resolve(head);
      ASSERT_TRUE(admit(head, t)) << c.what;
      // Carries the gate's result over to the full request. dispatch then skips the gate, so runs
      // stays at 1, yet the handler still gets the 7 found during admit.
      req.admitted = head.admitted;
    }
    auto r = root.dispatch(req);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what;
    if (r) {
      EXPECT_EQ(r->body, "7") << c.what;
    }
    EXPECT_EQ(runs, c.runs) << c.what;
  }
}

// The asynchronous form: the extractors and the gate run first; the work it
// leaves is handed to the caller (dispatch_later) or run in place (dispatch),
// and what the work returns completes the reply with the request.
TEST(Router, AnAsynchronousHandlerLeavesItsWorkAfterItsExtractorsAndGate) {
  Router root;
  int worked = 0;
  const Gate gate = [](const Request& r, AppData&) -> orv_util::Status<orv_app_lib::error::Error> {
    if (r.header("X-Refuse")) return orv_util::err(orv_app_lib::error::Error::generic("refused"));
    return orv_util::Ok{};
  };
  root.route_later("POST", "/later", later_handler([&](Request&, Json<std::string> body) -> Later {
                     // The work holds its own copy of the body text because it runs after this
                     // handler has returned. It gets no request; the Finish it returns receives
                     // one, and reads the path from there.
                     return Deferred{[&worked, text_of = body.value]() -> Finish {
                       ++worked;
                       return [text_of](Request& r) -> HandlerResult { return text(text_of + " for " + r.path); };
                     }};
                   }),
                   gate);
  root.post("/now", [](Request&) { return text("now"); });
  auto json_req = [](std::string path) {
    auto r = make("POST", std::move(path));
    r.headers.add("Content-Type", "application/json");
    r.body = R"("x")";
    return r;
  };

  auto req = json_req("/later");
  auto l = root.dispatch_later(req, root.resolve(req));
  ASSERT_TRUE(std::holds_alternative<Deferred>(l));
  // Still zero: dispatch_later has only handed the work over. The caller runs it with work() and
  // then calls the returned Finish with the request.
  EXPECT_EQ(worked, 0);
  EXPECT_EQ(std::get<Deferred>(l).work()(req)->body, R"("x" for /later)");

  auto inline_req = json_req("/later");
  EXPECT_EQ(root.dispatch(inline_req)->body, R"("x" for /later)");
  EXPECT_EQ(worked, 2);

  struct Case {
    std::string what;
    Request req;
    // A gate refusal arrives as an error without a Response and maps to 0, while an extractor
    // refusal is already a complete 400 reply.
    int status;  // of the reply given at once; 0: an error
  };
  auto refused = json_req("/later");
  refused.headers.add("X-Refuse", "1");
  auto unreadable = json_req("/later");
  unreadable.body = "{";
  auto sync = json_req("/now");
  std::vector<Case> cases;
  cases.push_back({"refused by the gate", std::move(refused), 0});
  cases.push_back({"refused by the extractor", std::move(unreadable), 400});
  cases.push_back({"a handler of the other form", std::move(sync), 200});
  for (auto& c : cases) {
    auto at_once = root.dispatch_later(c.req, root.resolve(c.req));
    ASSERT_TRUE(std::holds_alternative<HandlerResult>(at_once)) << c.what;
    const auto& r = std::get<HandlerResult>(at_once);
    EXPECT_EQ(r ? r->status : 0, c.status) << c.what;
  }
  // Unchanged since the two accepted requests, so neither refusal started the deferred work.
  EXPECT_EQ(worked, 2);
}

TEST(Codec, DecodesQueries) {
  // Six pieces between the ampersands, but the empty one is dropped, leaving five pairs. A
  // malformed escape such as %zz stays as written, a name without an equals sign gets an empty
  // value, and the byte %ff, which is not valid UTF-8, turns into the replacement character
  // U+FFFD.
  auto q = decode_query("a=1&&b=%zz&c&d=%41%42+x&e=%ff");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[1].second, "%zz");
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(q[3].second, "AB x");
  EXPECT_EQ(q[4].second, "\xEF\xBF\xBD");
  // With false a plus stays a plus, while %2F is still decoded.
  EXPECT_EQ(percent_decode("a+b%2Fc", false), "a+b/c");
}

}  // namespace router_test
