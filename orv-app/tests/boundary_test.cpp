// The browser boundary over raw sockets, as a browser sends its requests:
// the names the server answers under, the proof a GET that changes state
// needs, the headers every reply carries and the session cookie that must be
// one. An HTTP and a WebSocket server share one cookie key and ledger.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "common/types/user.hpp"
#include "orv_app/api/routes.hpp"
#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/server/cors.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_entity/user.hpp"
#include "orv_events/events.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "orv_test/server.hpp"
#include "orv_test/temp_dir.hpp"
#include "orv_util/utf8.hpp"
#include "orv_ws/server.hpp"

namespace boundary_test {

namespace {

namespace session = orv_app_lib::server::session;
using common::json::Json;
using common::types::user::UserId;

constexpr std::string_view kAllowedOrigin = "https://front.example";  // CORS_ALLOWED_ORIGINS
constexpr std::string_view kAllowedHost = "lab.test";                 // ALLOWED_HOSTS
const std::string kProof = "X-Requested-With: orv-test\r\n";

struct Reply {
  int status = 0;
  std::string head;  // the status line and the headers, each line ended by CRLF
  std::string body;

  bool closes() const { return head.find("\r\nConnection: close\r\n") != std::string::npos; }
  Json json() const { return common::json::parse(body).value_or(Json()); }
  int code() const {
    const auto doc = json();
    if (doc.is_object() && doc.contains("error")) return doc["error"]["code"].get<int>();
    return doc.is_object() && doc.value("status", "") == "success" ? 0 : -1;
  }
  // The values of the headers named `name`, in order.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    const std::string key = "\r\n" + name + ": ";
    for (auto at = head.find(key); at != std::string::npos; at = head.find(key, at + 1)) {
      const auto from = at + key.size();
      out.push_back(head.substr(from, head.find("\r\n", from) - from));
    }
    return out;
  }
  // The value of the session cookie a Set-Cookie header sets (not clears).
  std::optional<std::string> session_cookie() const {
    for (const auto& c : all("Set-Cookie"))
      if (c.starts_with("sessionid=") && c.find("Max-Age=0") == std::string::npos)
        return c.substr(10, c.find(';') - 10);
    return std::nullopt;
  }
};

Reply parse_reply(const std::string& text) {
  Reply r;
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = text.substr(0, end + 2);
  r.body = text.substr(end + 4);
  if (r.head.starts_with("HTTP/1.") && r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

// One exchange on a connection of its own, read until the server closes it
// (every request here asks for that); 10 s only catch a hang.
Reply roundtrip(std::uint16_t port, const std::string& bytes) {
  orv_test::Client c(port);
  c.send(bytes);
  return parse_reply(c.read_for(std::chrono::milliseconds(10000)));
}

// A request with one Host line per entry of `hosts` (none when empty).
std::string request(const std::string& method, const std::string& path, const std::vector<std::string>& hosts,
                    const std::string& lines = "", const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\n";
  for (const auto& h : hosts) r += "Host: " + h + "\r\n";
  r += "Connection: close\r\n" + lines;
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// The reply's head to an upgrade; a session it opened is closed at once.
Reply upgrade(std::uint16_t port, const std::vector<std::string>& hosts, const std::string& lines) {
  orv_test::Client c(port);
  std::string r = "GET /ws/ HTTP/1.1\r\n";
  for (const auto& h : hosts) r += "Host: " + h + "\r\n";
  c.send(r +
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         lines + "\r\n");
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find("\r\n\r\n") == std::string::npos && !c.closed() && std::chrono::steady_clock::now() < until)
    text += c.read_n(1, std::chrono::milliseconds(100));
  auto reply = parse_reply(text);
  // A refusal's body, up to the server's close.
  if (reply.status != 101 && !c.closed()) reply = parse_reply(text + c.read_for(std::chrono::milliseconds(3000)));
  if (reply.status == 101) {
    c.send(std::string("\x88\x80\0\0\0\0", 6));  // a masked close frame
    (void)c.read_for(std::chrono::milliseconds(3000));
  }
  return reply;
}

std::string machine_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Both servers on port 0 with a web front end, the origin and the name of
// the lists, and the accounts of the tables.
class Boundary : public ::testing::Test {
 protected:
  orv_test::Db d;
  orv_test::TempDir root{"orv-boundary"};
  std::shared_ptr<orv_app_lib::state::AppState> state;
  std::optional<orv_events::events::GlobalChannels> events;
  orv_app::api::RouteContext ctx;
  std::optional<orv_app_lib::server::server::RunningServer> http;
  std::optional<orv_ws::server::RunningServer> ws;
  std::uint16_t p = 0, w = 0;  // the HTTP and the WebSocket port
  std::int32_t admin_id = 0, ann = 0, eve = 0, bob = 0;

  void SetUp() override {
    auto settings = common::system::SystemSettings::default_settings();
    settings.root = root.path.string();
    state = std::make_shared<orv_app_lib::state::AppState>(64, settings);
    events.emplace(state->channels());
    std::filesystem::create_directories(root.path / "static" / "spa");
    std::ofstream(root.path / "static" / "spa" / "index.html") << "<html></html>";
    auto sessions = std::make_shared<const session::Sessions>(session::random_key(),
                                                              std::make_shared<session::Ledger>());
    http = orv_test::serve(d, state, ctx, root.path / "static", sessions, std::string(kAllowedOrigin),
                           std::string(kAllowedHost));
    ASSERT_TRUE(http);
    p = http->port();
    ws = orv_test::serve_ws(d, *state, sessions,
                            std::make_shared<const orv_app_lib::server::cors::AllowList>(
                                "127.0.0.1", p, std::string(kAllowedOrigin), std::string(kAllowedHost)));
    ASSERT_TRUE(ws);
    w = ws->port();
    for (auto [name, id] : {std::pair{"ann", &ann}, {"eve", &eve}, {"bob", &bob}}) {
      auto made = orv_app_lib::db::user::create_new_user(d.db, name, "Pass-word-1!");
      ASSERT_TRUE(made);
      *id = made->id;
    }
    auto admin = orv_app_lib::db::user::get_user_by_name_from_db(d.db, "admin");
    ASSERT_TRUE(admin && *admin);
    admin_id = (*admin)->id;
    ASSERT_TRUE(orv_app_lib::db::app_settings::get_or_create_app_settings(d.db));
    ASSERT_TRUE(
        d.db.execute("UPDATE app_settings SET allowed_failed_login_attempts = 5, failed_login_lockout_min = 5"));
  }

  std::string own() const { return "127.0.0.1:" + std::to_string(p); }
  std::string by_name(std::uint16_t port) const { return std::string(kAllowedHost) + ":" + std::to_string(port); }

  // A signed-in session's cookie value.
  std::string login(const std::string& name, const std::string& password) {
    auto r = roundtrip(p, request("POST", "/api/auth/login", {own()}, "",
                                  R"({"username":")" + name + R"(","password":")" + password + "\"}"));
    EXPECT_EQ(r.code(), 0) << name << " " << r.body;
    return r.session_cookie().value_or("");
  }

  // AddDevice events published since the last call.
  std::size_t announced_devices() {
    std::size_t n = 0;
    for (;;) {
      auto r = events->receiver.try_recv();
      if (r.status == orv_events::broadcast::RecvStatus::Empty || r.status == orv_events::broadcast::RecvStatus::Closed)
        return n;
      if (r.status == orv_events::broadcast::RecvStatus::Ok)
        n += r.value->kind() == orv_events::events::GlobalEvent::Kind::AddDevice;
    }
  }
  std::size_t devices(const UserId& user) const { return state->setup(user).devices().size(); }
  // The account as stored.
  orv_entity::user::Model account(const std::string& name) {
    auto found = orv_app_lib::db::user::get_user_by_name_from_db(d.db, name);
    EXPECT_TRUE(found && *found) << name;
    return found && *found ? **found : orv_entity::user::Model{};
  }
};

}  // namespace

// Every kind of route and the upgrade under every kind of name: the server's
// own names are served; any other name, a Host with a byte no name has, none
// and two are refused before anything is routed, with the framing refusals'
// 400. Links are built from a served name only.
TEST_F(Boundary, OnlyTheServersOwnNamesAreServed) {
  orv_test::LogCapture warnings("orv_app_lib::server", spdlog::level::warn, "%v");
  const auto t0 = std::chrono::steady_clock::now();
  const std::string admin = "Cookie: sessionid=" + login("admin", "Served-admin-1") + "\r\n";
  const std::string machine = machine_name();
  ASSERT_FALSE(machine.empty());
  struct Case {
    std::string name;
    std::vector<std::string> hosts;  // ":P" stands for the port of the server asked
    std::string lines;
    bool served;
  };
  const std::vector<Case> cases{
      {"IPv4 literal", {"127.0.0.1:P"}, "", true},
      {"IPv6 literal", {"[::1]:P"}, "", true},
      {"localhost", {"localhost:P"}, "", true},
      {"localhost in capitals, trailing dot", {"LOCALHOST.:P"}, "", true},
      {"the machine's host name", {machine}, "", true},
      {"the machine's .local name", {machine + ".local:P"}, "", true},
      {"a name of ALLOWED_HOSTS", {"Lab.Test:P"}, "", true},
      {"the host of CORS_ALLOWED_ORIGINS", {"front.example"}, "", true},
      {"another name", {"evil.test:P"}, "", false},
      {"another name, its own Origin", {"evil.test:P"}, "Origin: http://evil.test:P\r\n", false},
      {"a sibling of a listed name", {"sub.lab.test:P"}, "", false},
      {"a TAB in the name", {"lab\ttest:P"}, "", false},
      {"a quote in the name", {"lab\"test:P"}, "", false},
      // Not read as a request at all: the framing refusal (the upgrade: closed without a reply).
      {"a control byte in the name", {"lab\x01test:P"}, "", false},
      {"a port that is none", {"localhost:99999"}, "", false},
      {"no Host", {}, "", false},
      {"two Hosts, both own", {"127.0.0.1:P", "localhost:P"}, "", false},
  };
  const auto with_port = [](std::string text, std::uint16_t port) {
    for (auto at = text.find(":P"); at != std::string::npos; at = text.find(":P", at))
      text.replace(at, 2, ":" + std::to_string(port));
    return text;
  };
  const auto hosts_for = [&](const Case& c, std::uint16_t port) {
    std::vector<std::string> out;
    for (const auto& h : c.hosts) out.push_back(with_port(h, port));
    return out;
  };
  const std::string add = R"({"type":"pinch_valve"})";
  std::size_t added = 0;
  (void)announced_devices();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hosts = hosts_for(c, p);
    const auto lines = admin + with_port(c.lines, p);
    const bool framing = c.hosts.size() == 1 && c.hosts[0].find('\x01') != std::string::npos;
    const auto refused = [&](const Reply& r, const char* route) {
      EXPECT_EQ(r.status, 400) << route << "\n" << r.head;
      EXPECT_TRUE(r.closes()) << route << "\n" << r.head;
      // Says what to do, and echoes nothing of the name.
      EXPECT_EQ(r.body, framing ? "Bad request" : std::string(orv_app_lib::server::cors::kNotServed)) << route;
    };
    const auto reading = roundtrip(p, request("GET", "/api/users", hosts, lines));
    const auto posted = roundtrip(
        p, request("POST", "/api/app/device/add/" + std::to_string(admin_id), hosts, lines, add));
    const auto mock = roundtrip(p, request("GET", "/api/app/factory/mock/1", hosts, lines + kProof));
    const auto link = roundtrip(p, request("GET", "/api/system/logs/download?uuid=abc", hosts, lines));
    const auto upgraded = upgrade(w, hosts_for(c, w), admin + with_port(c.lines, w));
    const std::size_t announced = announced_devices();
    if (c.served) {
      EXPECT_EQ(reading.code(), 0) << reading.body;
      EXPECT_EQ(posted.code(), 0) << posted.body;
      ++added;
      EXPECT_EQ(mock.code(), 0) << mock.body;
      EXPECT_GT(announced, 0u);
      EXPECT_EQ(link.status, 307);
      EXPECT_EQ(link.all("Location"),
                std::vector<std::string>{"http://" + hosts[0] + "/api/users/L/logs/download?uuid=abc"});
      EXPECT_EQ(upgraded.status, 101) << upgraded.head;
    } else {
      refused(reading, "reading route");
      refused(posted, "writing POST");
      refused(mock, "writing GET");
      refused(link, "link");
      EXPECT_EQ(announced, 0u);
      EXPECT_EQ(upgraded.status, framing ? 0 : 400) << upgraded.head;
      if (!framing) {
        EXPECT_EQ(upgraded.body, std::string(orv_app_lib::server::cors::kNotServed));
      }
    }
  }
  EXPECT_EQ(devices(UserId::user(admin_id)), added);

  // A page under another name locks nobody out.
  for (int i = 0; i < 6; ++i) {
    auto r = roundtrip(p, request("POST", "/api/auth/login", {"evil.test:" + std::to_string(p)}, "",
                                  R"({"username":"admin","password":"wrong"})"));
    EXPECT_EQ(r.status, 400) << i;
  }
  EXPECT_EQ(account("admin").failed_login_count.value_or(0), 0);
  EXPECT_FALSE(login("admin", "Served-admin-1").empty());

  // Each refused name in its diagnostic form, at most once a second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  const std::string log = warnings.text();
  const std::string evil = "Refused request for host \"evil.test:" + std::to_string(p) + "\"\n";
  EXPECT_GE(occurrences(log, evil), 1u) << log;
  EXPECT_LE(occurrences(log, evil), static_cast<std::size_t>(seconds.count()) + 1) << log;
  for (const auto& line :
       {"Refused request for host \"lab\\ttest:" + std::to_string(p) + "\"\n",
        "Refused request for host \"lab\\\"test:" + std::to_string(w) + "\"\n",
        std::string("Refused request for host \"-\"\n"),
        "Refused request for host \"127.0.0.1:" + std::to_string(p) + ", localhost:" + std::to_string(p) + "\"\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  for (const auto& line : warnings.lines())
    EXPECT_TRUE(orv_util::utf8::is_valid(line) && !orv_util::utf8::has_control(line)) << line;
}

// The three GETs that change state, by every kind of fetch a browser makes,
// under a name (where the browser sends no Sec-Fetch-Site) and an address:
// served with Sec-Fetch-Site same-origin, with X-Requested-With, or with a
// Referer of the request's own origin, which no page of another origin can
// make a browser send; Sec-Fetch-Site none (a typed URL, a bookmark) proves
// nothing. A refused one changes nothing and is logged with what it lacked.
TEST_F(Boundary, WritingGetsNeedAProofNoOtherPageCanForge) {
  orv_test::LogCapture warnings("orv_app_lib::server", spdlog::level::warn, "%v");
  const std::string admin = "Cookie: sessionid=" + login("admin", "Served-admin-1") + "\r\n";
  // The session that asked for bob's reset first; the administrator grants it.
  std::string asker;
  const auto ask_and_grant = [&] {
    auto r = roundtrip(p, request("GET", "/api/auth/password/reset?username=bob", {own()},
                                  kProof + (asker.empty() ? "" : "Cookie: sessionid=" + asker + "\r\n")));
    if (auto c = r.session_cookie()) asker = *c;
    EXPECT_TRUE(d.db.execute("UPDATE user SET password_update_granted = 1 WHERE id = " + std::to_string(bob)));
  };
  struct Route {
    std::string name, path;
    bool signed_in;
  };
  const std::vector<Route> routes{
      {"mock setup", "/api/app/factory/mock/1", true},
      {"reset request", "/api/auth/password/reset?username=bob", false},
      {"aged summary", "/api/system/logs?aged=1", true},
  };
  const std::vector<std::optional<std::string>> fetches{"same-origin", "none", "same-site", "cross-site", std::nullopt};
  struct Referer {
    std::string name;
    std::function<std::optional<std::string>(const std::string& host)> of;
    bool own;
  };
  const std::vector<Referer> referers{
      {"own origin", [](const std::string& h) { return "http://" + h + "/index.html"; }, true},
      {"another port",
       [&](const std::string& h) { return "http://" + h.substr(0, h.rfind(':')) + ":" + std::to_string(w) + "/"; },
       false},
      {"another name of the server",
       [&](const std::string& h) { return "http://" + (h == own() ? by_name(p) : own()) + "/"; }, false},
      {"a foreign site", [](const std::string&) { return std::string("https://evil.example/page"); }, false},
      {"malformed", [](const std::string& h) { return "http://" + h + "@evil.example/page"; }, false},
      {"absent", [](const std::string&) { return std::nullopt; }, false},
  };
  std::size_t cells = 0, served_cells = 0;
  for (const auto& host : {by_name(p), own()})
    for (const auto& route : routes)
      for (const auto& fetch : fetches)
        for (bool with : {true, false})
          for (const auto& referer : referers) {
            const bool served = fetch == "same-origin" || ((!fetch || fetch == "none") && (with || referer.own));
            SCOPED_TRACE(host + " " + route.name + ", Sec-Fetch-Site " + fetch.value_or("absent") +
                         (with ? ", X-Requested-With" : "") + ", Referer " + referer.name);
            std::string lines = route.signed_in ? admin : "";
            if (fetch) lines += "Sec-Fetch-Site: " + *fetch + "\r\n";
            if (with) lines += kProof;
            if (auto r = referer.of(host)) lines += "Referer: " + *r + "\r\n";
            if (route.name == "reset request") ask_and_grant();
            (void)announced_devices();
            const auto links = ctx.downloads->size();
            const auto r = roundtrip(p, request("GET", route.path, {host}, lines));
            ++cells;
            served_cells += served;
            if (!served) {
              EXPECT_EQ(r.status, 200) << r.head;
              EXPECT_EQ(r.code(), 1) << r.body;
              EXPECT_TRUE(r.closes()) << r.head;
            } else {
              EXPECT_EQ(r.code(), 0) << r.body;
            }
            // The server leaves the browser's referrer policy alone.
            EXPECT_TRUE(r.all("Referrer-Policy").empty()) << r.head;
            if (route.name == "mock setup") {
              EXPECT_EQ(announced_devices() > 0, served);
            } else if (route.name == "reset request") {
              EXPECT_EQ(account("bob").password_update_granted, std::optional<bool>(!served));
            } else {
              EXPECT_EQ(ctx.downloads->size(), links + (served ? 1 : 0));
            }
          }
  EXPECT_EQ(cells, 360u);
  EXPECT_EQ(served_cells, 156u);
  // A page of the log changes nothing: served without any of it.
  for (const auto& host : {by_name(p), own()}) {
    const auto links = ctx.downloads->size();
    const auto r = roundtrip(p, request("GET", "/api/system/logs?per_page=100", {host}, admin));
    EXPECT_EQ(r.code(), 0) << host << " " << r.body;
    EXPECT_EQ(ctx.downloads->size(), links);
  }
  const std::string lacking =
      "Refused GET that changes state without Sec-Fetch-Site same-origin, X-Requested-With or a Referer of its "
      "own origin (Sec-Fetch-Site ";
  // One line a second for the origin "-", of either rule; each says what the GET lacked.
  std::size_t lacked = 0;
  for (const auto& line : warnings.lines()) {
    if (!line.starts_with(lacking)) continue;
    ++lacked;
    const auto said = line.substr(lacking.size());
    EXPECT_TRUE(said == "\"none\", no Referer) from origin \"-\"" ||
                said == "\"none\", Referer of another origin) from origin \"-\"" ||
                said == "absent, no Referer) from origin \"-\"" ||
                said == "absent, Referer of another origin) from origin \"-\"")
        << line;
  }
  EXPECT_GE(lacked, 1u) << warnings.text();
}

// An HTTP/1.0 request may come without Host: a route that builds a link
// from it then answers 400 and registers nothing; with a Host it is served.
TEST_F(Boundary, ARouteThatNeedsTheHostAnswers400WithoutOne) {
  const std::string admin = "Cookie: sessionid=" + login("admin", "Served-admin-1") + "\r\n";
  const std::string ids = R"({"method":"download","ids":[1]})";
  struct Route {
    std::string method, path, lines, body;
    int status;  // with a Host
  };
  const std::vector<Route> routes{
      {"GET", "/api/system/logs/download?uuid=abc", "", "", 307},
      {"POST", "/api/system/logs/batch", "", ids, 307},
      {"GET", "/api/system/logs?aged=1", kProof, "", 200},
      {"POST", "/api/users/" + std::to_string(admin_id) + "/recipes/batch", "", ids, 200},
  };
  for (const auto& route : routes)
    for (bool host : {false, true}) {
      SCOPED_TRACE(route.method + " " + route.path + (host ? ", Host" : ", no Host"));
      std::string r = route.method + " " + route.path + " HTTP/1.0\r\n" + (host ? "Host: " + own() + "\r\n" : "") +
                      admin + route.lines;
      if (!route.body.empty())
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(route.body.size()) + "\r\n";
      const auto links = ctx.downloads->size();
      const auto reply = roundtrip(p, r + "\r\n" + route.body);
      EXPECT_EQ(reply.status, host ? route.status : 400) << reply.head << reply.body;
      if (!host) {
        EXPECT_EQ(ctx.downloads->size(), links);
      }
    }
}

// The frame and type headers on every kind of reply: a static file, an API
// success and refusal, the refusals before routing and of framing, 404,
// 405, 413, a redirect, and the WebSocket upgrade's refusals.
TEST_F(Boundary, EveryReplyForbidsFramingAndTypeGuessing) {
  const std::string admin = "Cookie: sessionid=" + login("admin", "Served-admin-1") + "\r\n";
  struct Case {
    std::string name;
    std::function<Reply()> send;
    int status;
  };
  const std::vector<Case> cases{
      {"static file", [&] { return roundtrip(p, request("GET", "/", {own()})); }, 200},
      {"static file by name", [&] { return roundtrip(p, request("GET", "/index.html", {own()})); }, 200},
      {"no such file", [&] { return roundtrip(p, request("GET", "/nothing.js", {own()})); }, 404},
      {"API success", [&] { return roundtrip(p, request("GET", "/api/users", {own()}, admin)); }, 200},
      {"API refusal", [&] { return roundtrip(p, request("GET", "/api/users", {own()})); }, 200},
      {"refused origin",
       [&] { return roundtrip(p, request("POST", "/api/auth/logout", {own()}, "Origin: https://evil.example\r\n")); },
       200},
      {"no route", [&] { return roundtrip(p, request("GET", "/api/system/nothing", {own()})); }, 404},
      {"no method", [&] { return roundtrip(p, request("POST", "/api/system", {own()}, admin)); }, 405},
      {"body over the limit",
       [&] {
         return roundtrip(p, request("POST", "/api/auth/login", {own()},
                                     "Content-Type: application/json\r\nContent-Length: 70000\r\n"));
       },
       413},
      {"redirect", [&] { return roundtrip(p, request("GET", "/api/system/logs/download", {own()}, admin)); }, 307},
      {"foreign name", [&] { return roundtrip(p, request("GET", "/", {"evil.test"})); }, 400},
      {"unreadable head", [&] { return roundtrip(p, "NOT A REQUEST\r\n\r\n"); }, 400},
      {"unknown coding",
       [&] { return roundtrip(p, request("POST", "/api/auth/logout", {own()}, "Transfer-Encoding: gzip\r\n")); }, 400},
      {"upgrade without a session", [&] { return upgrade(w, {"127.0.0.1"}, ""); }, 401},
      {"upgrade under a foreign name", [&] { return upgrade(w, {"evil.test"}, ""); }, 400},
      {"upgrade from a foreign page", [&] { return upgrade(w, {"127.0.0.1"}, "Origin: https://evil.example\r\n"); },
       403},
  };
  for (const auto& c : cases) {
    const auto r = c.send();
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    for (const auto& [name, value] : orv_app_lib::server::cors::kReplyHeaders)
      EXPECT_EQ(r.all(std::string(name)), std::vector<std::string>{std::string(value)}) << c.name << "\n" << r.head;
  }
}

namespace {

// Whether a browser sends a cookie at `path` with a request to `request`.
bool path_matches(const std::string& path, const std::string& request) {
  return request == path || (request.starts_with(path) && (path.ends_with('/') || request[path.size()] == '/'));
}

// A browser's session cookies of one host: by domain ("" host-only) and
// path, as Set-Cookie headers leave them; sent longest path first.
struct Jar {
  std::map<std::pair<std::string, std::string>, std::string> cookies;

  void apply(const std::vector<std::string>& set_cookies) {
    for (const auto& c : set_cookies) {
      if (!c.starts_with("sessionid=")) continue;
      std::string value = c.substr(10, c.find(';') - 10), domain, path = "/";
      bool gone = false;
      for (auto at = c.find("; "); at != std::string::npos; at = c.find("; ", at + 1)) {
        const auto attr = c.substr(at + 2, c.find(';', at + 2) - at - 2);
        if (attr.starts_with("Path=")) path = attr.substr(5);
        if (attr.starts_with("Domain=")) domain = attr.substr(7);
        if (attr == "Max-Age=0") gone = true;
      }
      if (gone)
        cookies.erase({domain, path});
      else
        cookies[{domain, path}] = value;
    }
  }
  std::string header(const std::string& request_path) const {
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [key, value] : cookies)
      if (path_matches(key.second, request_path)) sent.emplace_back(key.second, value);
    std::stable_sort(sent.begin(), sent.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::string out;
    for (const auto& [path, value] : sent) out += (out.empty() ? "sessionid=" : "; sessionid=") + value;
    return out.empty() ? "" : "Cookie: " + out + "\r\n";
  }
};

// The headers that clear session cookies at `paths`, each for every domain
// ("" host-only).
std::vector<std::string> clearing(const std::vector<std::string>& domains, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& at : paths)
    for (const auto& d : domains)
      out.push_back("sessionid=; Path=" + at + (d.empty() ? "" : "; Domain=" + d) +
                    "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  return out;
}

}  // namespace

// Cookie tossing: a page of another port or a sibling name sets a second
// session cookie beside the server's. Two cookies in either order, in one
// Cookie header or two, count as none on a reading route, a writing route
// and the upgrade: nothing runs as either account, the sessions they name
// end, and the reply clears every cookie that can have come with it.
TEST_F(Boundary, TwoSessionCookiesCountAsNoneAndEndBothSessions) {
  const std::string victim = login("ann", "Pass-word-1!");
  const std::string other_sign_in = login("ann", "Pass-word-1!");
  const std::string attacker = login("eve", "Pass-word-1!");
  const std::string junk = "junk";
  // One valid cookie alone is served: the control.
  EXPECT_EQ(roundtrip(p, request("GET", "/api/users", {by_name(p)}, "Cookie: sessionid=" + victim + "\r\n")).code(), 0);
  EXPECT_EQ(upgrade(w, {by_name(w)}, "Cookie: sessionid=" + victim + "\r\n").status, 101);

  struct Pair {
    std::string name, first, second;
  };
  const std::vector<Pair> pairs{
      {"valid, junk", victim, junk},          {"junk, valid", junk, victim},
      {"victim, attacker", victim, attacker}, {"attacker, victim", attacker, victim},
      {"two valid", victim, other_sign_in},
  };
  const std::string add_path = "/api/app/device/add/L";
  const std::vector<std::string> users_paths{"/", "/api", "/api/", "/api/users"};
  const std::vector<std::string> add_paths{"/",
                                           "/api/",
                                           "/api/app",
                                           "/api/app/",
                                           "/api/app/device",
                                           "/api/app/device/",
                                           "/api/app/device/add",
                                           "/api/app/device/add/",
                                           add_path,
                                           "/api"};
  const std::vector<std::string> ws_paths{"/", "/ws", "/ws/"};
  const std::size_t lab_devices = devices(UserId::lab());
  for (const auto& pair : pairs)
    for (bool two_headers : {false, true})
      for (bool named : {true, false}) {
        SCOPED_TRACE(pair.name + (two_headers ? ", two Cookie headers" : ", one Cookie header") +
                     (named ? ", by name" : ", by address"));
        const std::string cookies = two_headers
                                        ? "Cookie: sessionid=" + pair.first + "\r\nCookie: sessionid=" + pair.second +
                                              "\r\n"
                                        : "Cookie: sessionid=" + pair.first + "; sessionid=" + pair.second + "\r\n";
        const std::vector<std::string> domains = named ? std::vector<std::string>{"", std::string(kAllowedHost)}
                                                       : std::vector<std::string>{""};
        const std::string host = named ? by_name(p) : own();
        const auto reading = roundtrip(p, request("GET", "/api/users", {host}, cookies));
        EXPECT_EQ(reading.code(), 1) << reading.body;
        EXPECT_EQ(reading.all("Set-Cookie"), clearing(domains, users_paths));
        const auto writing = roundtrip(p, request("POST", add_path, {host}, cookies, R"({"type":"pinch_valve"})"));
        EXPECT_EQ(writing.code(), 1) << writing.body;
        auto by_length = clearing(domains, add_paths);
        auto got = writing.all("Set-Cookie");
        std::sort(by_length.begin(), by_length.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, by_length);
        const auto up = upgrade(w, {named ? by_name(w) : "127.0.0.1:" + std::to_string(w)}, cookies);
        EXPECT_EQ(up.status, 401) << up.head;
        EXPECT_EQ(up.all("Set-Cookie"), clearing(domains, ws_paths));
      }
  EXPECT_EQ(devices(UserId::lab()), lab_devices);
  // Every other kind of reply clears them too.
  const std::string two = "Cookie: sessionid=junk; sessionid=" + victim + "\r\n";
  const std::vector<std::string> login_paths{"/", "/api", "/api/", "/api/auth", "/api/auth/", "/api/auth/login"};
  struct Other {
    std::string name, bytes;
    int status;
    std::vector<std::string> paths;
  };
  const std::vector<Other> others{
      {"static file", request("GET", "/", {own()}, two), 200, {"/"}},
      {"no route",
       request("GET", "/api/system/nothing", {own()}, two),
       404,
       {"/", "/api", "/api/", "/api/system", "/api/system/", "/api/system/nothing"}},
      {"refused origin", request("POST", "/api/auth/login", {own()}, two + "Origin: https://evil.example\r\n"), 200,
       login_paths},
      {"body over the limit",
       request("POST", "/api/auth/login", {own()}, two + "Content-Type: application/json\r\nContent-Length: 70000\r\n"),
       413, login_paths},
  };
  for (const auto& other : others) {
    const auto r = roundtrip(p, other.bytes);
    EXPECT_EQ(r.status, other.status) << other.name << "\n" << r.head;
    EXPECT_EQ(r.all("Set-Cookie"), clearing({""}, other.paths)) << other.name;
  }
  // Each session named beside another has ended: alone it serves nothing.
  for (const auto& value : {victim, other_sign_in, attacker}) {
    const std::string cookie = "Cookie: sessionid=" + value + "\r\n";
    EXPECT_EQ(roundtrip(p, request("GET", "/api/users", {own()}, cookie)).code(), 1);
    EXPECT_EQ(upgrade(w, {by_name(w)}, cookie).status, 401);
  }
}

// The browser holds its own session cookie at / and one a page of another
// port (host-only) or a sibling name (Domain=) set at a path of its choice,
// junk or a valid session of the attacker's. One reply to a request that
// carries both ends both sessions and leaves neither in the jar; the next
// sign-in holds, acts as its own account only, and its logout ends it. Each
// session ended is recorded as a logout, as a logout's own is.
TEST_F(Boundary, TossedCookiesAtAnyPathEndTheirSessionsAndLeaveTheJar) {
  struct Form {
    std::string path;     // the tossed cookie's
    std::string request;  // a route under it: "upgrade", a GET or a POST path
  };
  const std::vector<Form> forms{
      {"/api", "/api/users"},
      {"/api/", "/api/users"},
      {"/api/app", "/api/app/device/add/" + std::to_string(ann)},
      {"/api/auth/", "/api/auth/logout"},
      {"/ws/", "upgrade"},
  };
  const auto logouts = [&](std::int32_t account) {
    return std::stoi(
        d.sql("SELECT count(*) FROM log_event WHERE user_id = " + std::to_string(account) + " AND event = 'logout'"));
  };
  const int ann_before = logouts(ann), eve_before = logouts(eve);
  int ann_ended = 0, eve_ended = 0;
  const std::string add = R"({"type":"pinch_valve"})";
  const auto send = [&](const Jar& jar, const std::string& route) {
    if (route == "upgrade") return upgrade(w, {by_name(w)}, jar.header("/ws/"));
    if (route.starts_with("/api/app/") || route == "/api/auth/logout")
      return roundtrip(p,
                       request("POST", route, {by_name(p)}, jar.header(route), route == "/api/auth/logout" ? "" : add));
    return roundtrip(p, request("GET", route, {by_name(p)}, jar.header(route)));
  };
  // A session of `account` that has ended: alone it serves no route.
  const auto serves_nothing = [&](const std::string& value, std::int32_t account) {
    const std::string cookie = "Cookie: sessionid=" + value + "\r\n";
    EXPECT_EQ(roundtrip(p, request("GET", "/api/users", {by_name(p)}, cookie)).code(), 1);
    const auto added = roundtrip(
        p, request("POST", "/api/app/device/add/" + std::to_string(account), {by_name(p)}, cookie, add));
    EXPECT_EQ(added.code(), 1) << added.body;
    EXPECT_EQ(upgrade(w, {by_name(w)}, cookie).status, 401);
  };
  for (const auto& form : forms)
    for (const std::string& domain : {std::string(), std::string(kAllowedHost)})
      for (bool valid : {false, true}) {
        SCOPED_TRACE("tossed at " + form.path + (domain.empty() ? ", host-only" : ", Domain=" + domain) +
                     (valid ? ", the attacker's session" : ", junk"));
        const std::string victim = login("ann", "Pass-word-1!");
        const std::string foreign = valid ? login("eve", "Pass-word-1!") : "junk";
        Jar jar;
        jar.cookies[{"", "/"}] = victim;
        jar.cookies[{domain, form.path}] = foreign;
        ASSERT_EQ(occurrences(jar.header(form.request == "upgrade" ? "/ws/" : form.request), "sessionid="), 2u);
        const auto r = send(jar, form.request);
        if (form.request == "upgrade") {
          EXPECT_EQ(r.status, 401) << r.head;
        } else if (form.request == "/api/auth/logout") {
          EXPECT_EQ(r.code(), 0) << r.body;  // logged out, whatever it carried
        } else {
          EXPECT_EQ(r.code(), 1) << r.body;
        }
        ++ann_ended;
        eve_ended += valid;
        jar.apply(r.all("Set-Cookie"));
        EXPECT_TRUE(jar.cookies.empty()) << r.head;
        serves_nothing(victim, ann);
        if (valid) serves_nothing(foreign, eve);

        const auto in = roundtrip(p, request("POST", "/api/auth/login", {by_name(p)}, jar.header("/api/auth/login"),
                                             R"({"username":"ann","password":"Pass-word-1!"})"));
        EXPECT_EQ(in.code(), 0) << in.body;
        jar.apply(in.all("Set-Cookie"));
        ASSERT_EQ(jar.cookies.size(), 1u);
        const std::string mine = jar.cookies.begin()->second;
        const std::size_t before = devices(UserId::user(ann));
        EXPECT_EQ(roundtrip(p, request("GET", "/api/users", {by_name(p)}, jar.header("/api/users"))).code(), 0);
        EXPECT_EQ(upgrade(w, {by_name(w)}, jar.header("/ws/")).status, 101);
        const std::string own_add = "/api/app/device/add/" + std::to_string(ann);
        EXPECT_EQ(roundtrip(p, request("POST", own_add, {by_name(p)}, jar.header(own_add), add)).code(), 0);
        EXPECT_EQ(devices(UserId::user(ann)), before + 1);
        const auto out = roundtrip(p,
                                   request("POST", "/api/auth/logout", {by_name(p)}, jar.header("/api/auth/logout")));
        EXPECT_EQ(out.code(), 0) << out.body;
        ++ann_ended;
        serves_nothing(mine, ann);
      }
  EXPECT_EQ(devices(UserId::user(eve)), 0u);
  // The records follow the ends through the audit queue.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((logouts(ann) < ann_before + ann_ended || logouts(eve) < eve_before + eve_ended) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logouts(ann), ann_before + ann_ended);
  EXPECT_EQ(logouts(eve), eve_before + eve_ended);
}

}  // namespace boundary_test
