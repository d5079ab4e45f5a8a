#pragma once
// A server on port 0 over a fresh database, accounts with session cookies,
// and the Node.js WebSocket client.

#include <filesystem>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "orv_test/db.hpp"
#include "orv_test/net.hpp"
#include "common/json/json.hpp"
#include "orv_app_lib/server/cors.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_ws/server.hpp"

namespace orv_ws_test {

using common::types::user::UserId;
using nlohmann::json;

// Quotes a text for the shell.
inline std::string sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The recorded events of one client run.
struct ClientRun {
  json events;
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["type"] == "message") out.push_back(e["data"]);
    return out;
  }
  // Messages whose frame name is `name` (large ones carry it beside their size).
  std::vector<json> frames(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e["type"] != "message") continue;
      if (e.contains("name")) {
        if (e["name"] == name) out.push_back(e);
        continue;
      }
      auto f = json::parse(e["data"].get<std::string>(), nullptr, false);
      if (f.is_array() && f.size() == 2 && f[0] == name) out.push_back(e);
    }
    return out;
  }
  bool closed() const {
    for (const auto& e : events)
      if (e["type"] == "close") return true;
    return false;
  }
  std::optional<int> refused() const {
    for (const auto& e : events)
      if (e["type"] == "refused") return e["status"].get<int>();
    return std::nullopt;
  }
};

// A started client process; its run is read by finish().
class Client {
 public:
  Client(const std::string& url, const std::string& cookie, int duration_ms, const json& actions) {
    const std::string root = ORV_SOURCE_DIR;
    if (!std::filesystem::is_directory(root + "/tests/node/node_modules/ws")) {
      ADD_FAILURE() << "no Node clients: " << root << "/tests/node/node_modules is missing (run scripts/setup.sh)";
      return;
    }
    const std::string cmd = "NODE_PATH=" + sh(root + "/tests/node/node_modules") + " node " +
                            sh(std::string(ORV_TEST_DIR) + "/ws_client.js") + " " + sh(url) + " " +
                            sh(cookie.empty() ? "-" : cookie) + " " + std::to_string(duration_ms) + " " +
                            sh(actions.dump());
    pipe_ = ::popen(cmd.c_str(), "r");
  }
  ClientRun finish() {
    std::string out;
    if (pipe_) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, pipe_)) > 0) out.append(buf, n);
      ::pclose(pipe_);
      pipe_ = nullptr;
    }
    auto v = json::parse(out, nullptr, false);
    EXPECT_TRUE(v.is_object()) << out;
    return ClientRun{v.is_object() ? v["events"] : json::array()};
  }
  ~Client() {
    if (pipe_) ::pclose(pipe_);
  }

 private:
  FILE* pipe_ = nullptr;
};

// A WebSocket client on a raw socket: the upgrade with chosen header lines,
// masked frames out, and nothing read unless asked (a client that stops
// reading stays stopped). `receive_buffer` sets the window the server sees.
class RawWs {
 public:
  // `host`: the Host header's value, 127.0.0.1:<port> when empty.
  RawWs(unsigned short port, const std::string& header_lines, int receive_buffer = 0, const std::string& host = "")
      : tcp_(port, receive_buffer) {
    tcp_.send("GET /ws/ HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
              header_lines + "\r\n");
  }
  // The reply's head, read once; a refused upgrade's body follows it until the close.
  const std::string& reply() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reply_.find("\r\n\r\n") == std::string::npos && !tcp_.closed() && std::chrono::steady_clock::now() < end)
      reply_ += tcp_.read_n(1, std::chrono::milliseconds(100));
    return reply_;
  }
  // The status of the reply; 0 without one.
  int status() {
    const auto& r = reply();
    return r.rfind("HTTP/1.1 ", 0) == 0 && r.size() >= 12 ? std::atoi(r.c_str() + 9) : 0;
  }
  void send_text(const std::string& text) { tcp_.send(frame(0x1, text)); }
  void send_close(int code, const std::string& reason) {
    tcp_.send(frame(0x8, std::string{char(code >> 8), char(code & 0xff)} + reason));
  }
  orv_test::Client& tcp() { return tcp_; }

 private:
  static std::string frame(unsigned opcode, const std::string& payload) {
    std::string f(1, char(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
      f += char(0x80 | n);
    } else if (n <= 0xffff) {
      f += char(0x80 | 126);
      for (int i = 1; i >= 0; --i) f += char((n >> (8 * i)) & 0xff);
    } else {
      f += char(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += char((n >> (8 * i)) & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f += char(payload[i] ^ mask[i % 4]);
    return f;
  }

  orv_test::Client tcp_;
  std::string reply_;
};

class WsFixture : public ::testing::Test {
 protected:
  orv_test::Db db;
  orv_app_lib::server::session::SessionKey key = orv_app_lib::server::session::random_key();
  std::shared_ptr<orv_app_lib::server::session::Ledger> ledger =
      std::make_shared<orv_app_lib::server::session::Ledger>();
  std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions =
      std::make_shared<const orv_app_lib::server::session::Sessions>(key, ledger);
  std::optional<orv_ws::server::RunningServer> server;
  std::size_t client_queue = 1024;
  // The HTTP server's allow list: its own origins on port 5000 and one more,
  // and one more name.
  std::shared_ptr<const orv_app_lib::server::cors::AllowList> origins =
      std::make_shared<const orv_app_lib::server::cors::AllowList>("127.0.0.1", 5000, "https://lab.example.org",
                                                                   "lab.test");

  void start(std::shared_ptr<const orv_ws::server::StateLink> state) {
    orv_ws::server::ServerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    s.database_url = db.path.string();
    s.sessions = sessions;
    s.workers = 2;
    s.job_workers = 2;
    s.client_queue = client_queue;
    s.allowed_origins = origins;
    auto r = orv_ws::server::Server().register_state(std::move(state)).register_settings(s).start();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    server.emplace(std::move(*r));
  }

  std::string url(const std::string& path = "/ws/") const {
    return "ws://127.0.0.1:" + std::to_string(server->port()) + path;
  }

  // An account row; role 2 is an administrator.
  int account(int id, int role = 1, bool locked = false) {
    auto r = db.db.execute("INSERT INTO user (id, username, password_hash, role, locked) VALUES (" +
                           std::to_string(id) + ", 'user" + std::to_string(id) + "', 'x', " + std::to_string(role) +
                           ", " + (locked ? "1" : "0") + ")");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
    return id;
  }

  // The Cookie header of a signed-in session of the account.
  std::string cookie(int id, bool is_admin = false) const {
    orv_app_lib::web::auth::User u{id, "user" + std::to_string(id), is_admin, false};
    return std::string(orv_app_lib::server::session::kCookieName) + "=" + sessions->signed_in(u);
  }

  // The sign-in of a Cookie header made by cookie().
  orv_app_lib::server::session::SignIn sign_in(const std::string& cookie_header) const {
    auto entries = sessions->open(cookie_header.substr(cookie_header.find('=') + 1));
    auto s = entries ? orv_app_lib::server::session::SignIn::of(*entries) : std::nullopt;
    EXPECT_TRUE(s) << cookie_header;
    return s.value_or(orv_app_lib::server::session::SignIn{});
  }

  std::string cookie_line(int id) const { return "Cookie: " + cookie(id) + "\r\n"; }

  ClientRun run(const std::string& cookie_header, int duration_ms, const json& actions = json::array()) {
    return Client(url(), cookie_header, duration_ms, actions).finish();
  }
};

inline std::string join(const std::string& user, const std::string& app_user) {
  return json::array({"join", {{"user_id", user}, {"app_user_id", app_user}}}).dump();
}

}  // namespace orv_ws_test
