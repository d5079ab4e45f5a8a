// Password checks run on a pool of their own with places per client address:
// parallel wrong passwords and floods of logins from one address and from
// many, over raw connections from addresses of 127.0.0.0/8.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_test/server.hpp"
#include "orv_util/testing/password_cost.hpp"

namespace login_admission_test {

namespace {

using Clock = std::chrono::steady_clock;

// A keep-alive connection to the server from `source`.
class Conn {
 public:
  Conn(const std::string& source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{30, 0};  // only catches a hang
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
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    bool has(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
  };
  // One request and its reply; nothing when the connection failed.
  std::optional<Reply> exchange(const std::string& request) {
    if (!ok_) return std::nullopt;
    for (std::size_t sent = 0; sent < request.size();) {
      const auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    std::size_t end = std::string::npos;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return std::nullopt;
    Reply r;
    r.head = buf_.substr(0, end + 2);
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t length = 0;
    if (auto at = r.head.find("\r\nContent-Length: "); at != std::string::npos)
      length = std::stoul(r.head.substr(at + 18));
    while (buf_.size() < end + 4 + length)
      if (!more()) return std::nullopt;
    r.body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return r;
  }

 private:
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

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}
std::string login(const std::string& name, const std::string& password, const std::string& extra = "") {
  return post("/api/auth/login", R"({"username":")" + name + R"(","password":")" + password + "\"}", extra);
}

int code_of(const std::string& body) {
  auto doc = common::json::parse(body);
  if (!doc || !doc->is_object()) return -1;
  if (doc->contains("error")) return (*doc)["error"]["code"].get<int>();
  return doc->value("status", "") == "success" ? 0 : -1;
}

std::string address(int n) { return "127.0.0." + std::to_string(n); }

struct Served {
  orv_test::Db d;
  std::optional<orv_app_lib::server::server::RunningServer> running;
  std::uint16_t port = 0;
  std::int32_t bob = 0;

  Served() {
    running = orv_test::serve(d, nullptr);
    EXPECT_TRUE(running);
    if (!running) return;
    port = running->port();
    EXPECT_TRUE(orv_app_lib::db::app_settings::get_or_create_app_settings(d.db));
    // The production cost: each check holds its place as long as it would.
    orv_util::password::testing::reset_hash_iterations();
    auto made = orv_app_lib::db::user::create_new_user(d.db, "bob", "Bob-pass-1!");
    orv_util::password::testing::set_hash_iterations(1);
    EXPECT_TRUE(made);
    if (made) bob = made->id;
  }
  std::string events(const std::string& kind) const {
    return d.sql("SELECT count(*) FROM log_event WHERE user_id = " + std::to_string(bob) + " AND event = '" + kind +
                 "'");
  }
};

// `n` wrong passwords for bob at once, each from `source(i)`; the replies.
std::vector<Conn::Reply> parallel_wrong(const Served& s, int n, const std::function<std::string(int)>& source,
                                        const std::string& extra = "") {
  std::vector<Conn::Reply> replies(static_cast<std::size_t>(n));
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      Conn c(source(i), s.port);
      start.arrive_and_wait();
      if (auto r = c.exchange(login("bob", "Wrong-pass-1!", extra))) replies[static_cast<std::size_t>(i)] = *r;
    });
  for (auto& t : threads) t.join();
  return replies;
}

}  // namespace

// From 41 addresses each request has a place: every password is checked,
// and the lockout starts after exactly the allowed attempts.
TEST(Login, ParallelWrongPasswordsLockAfterTheAllowedAttempts) {
  Served s;
  ASSERT_TRUE(s.running);
  std::map<int, int> codes;
  for (const auto& r : parallel_wrong(s, 41, [](int i) { return address(10 + i); }))
    ++codes[r.status == 200 ? code_of(r.body) : -r.status];
  EXPECT_EQ(codes, (std::map<int, int>{{6, 5}, {11, 36}}));
  EXPECT_EQ(s.events("failed login attempt"), "4\n");
  EXPECT_EQ(s.events("allowed login attempts exceeded"), "1\n");
}

// From one address two requests hold places; the others are answered 429
// before the account is read: nothing counted, no audit event. For an
// allowed origin the refusal carries the CORS headers.
TEST(Login, PastItsPlacesAnAddressIsAnsweredTooManyRequests) {
  Served s;
  ASSERT_TRUE(s.running);
  ASSERT_TRUE(s.d.db.execute("UPDATE app_settings SET allowed_failed_login_attempts = NULL"));
  const std::string origin = "http://127.0.0.1:" + std::to_string(s.port);
  const auto replies = parallel_wrong(
      s, 41, [](int) { return address(7); }, "Origin: " + origin + "\r\n");
  int checked = 0, refused = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      EXPECT_EQ(code_of(r.body), 6) << r.body;
      ++checked;
      continue;
    }
    ++refused;
    EXPECT_EQ(r.status, 429) << r.head;
    EXPECT_TRUE(r.has("Retry-After: 1") && r.has("Content-Length: 0") && r.body.empty()) << r.head;
    EXPECT_TRUE(r.has("Access-Control-Allow-Origin: " + origin)) << r.head;
    EXPECT_FALSE(r.has("Set-Cookie")) << r.head;
  }
  EXPECT_EQ(checked + refused, 41);
  EXPECT_GE(checked, 2);
  EXPECT_GT(refused, 0);
  // Only the checked requests counted and were recorded.
  EXPECT_EQ(s.d.sql("SELECT failed_login_count FROM user WHERE id = " + std::to_string(s.bob)),
            std::to_string(checked) + "\n");
  EXPECT_EQ(s.events("failed login attempt"), std::to_string(checked) + "\n");
  // The address has its places back.
  Conn c(address(7), s.port);
  auto r = c.exchange(login("bob", "Bob-pass-1!"));
  ASSERT_TRUE(r);
  EXPECT_EQ(code_of(r->body), 0) << r->body;
}

// 64 clients posting wrong logins back to back (unknown names, each costing a
// full password check), from one address and then from 64: a signed-in
// user's requests stay served near the same run's unflooded pace, the
// flooders get 429, and a login from a fresh address succeeds.
TEST(Login, FloodsOfWrongLoginsLeaveOtherClientsServed) {
  Served s;
  ASSERT_TRUE(s.running);
  Conn user_login(address(1), s.port);
  auto signed_in = user_login.exchange(login("bob", "Bob-pass-1!"));
  ASSERT_TRUE(signed_in);
  const auto at = signed_in->head.find("Set-Cookie: sessionid=");
  ASSERT_NE(at, std::string::npos);
  const auto cookie = signed_in->head.substr(at + 12, signed_in->head.find(';', at) - at - 12);
  const std::string users = "GET /api/users HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";

  // Median milliseconds of the user's requests until `stop`, at least `least`.
  auto user_median = [&](const std::atomic<bool>& stop, std::size_t least) {
    Conn c(address(1), s.port);
    std::vector<double> ms;
    while (!stop || ms.size() < least) {
      const auto t0 = Clock::now();
      auto r = c.exchange(users);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      EXPECT_TRUE(r && r->status == 200 && code_of(r->body) == 0);
      if (!r) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0.0 : ms[ms.size() / 2];
  };

  struct Flood {
    std::string name;
    std::vector<std::string> sources;  // one connection each
  };
  std::vector<Flood> floods{{"64 clients from one address", {}}, {"64 clients from 64 addresses", {}}};
  for (int i = 0; i < 64; ++i) floods[0].sources.push_back(address(100));
  // Two connections per client: more than the 64 places in all.
  for (int i = 0; i < 128; ++i) floods[1].sources.push_back(address(101 + i % 64));

  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    std::atomic<bool> quiet_done{true};
    const double base = user_median(quiet_done, 40);

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, answered{0}, malformed{0};
    std::vector<std::thread> flooders;
    for (const auto& src : f.sources)
      flooders.emplace_back([&, src] {
        std::optional<Conn> c;
        while (!stop) {
          if (!c) c.emplace(src, s.port);
          auto r = c->exchange(login("nobody", "Wrong-pass-1!"));
          if (!r) {
            c.reset();
            continue;
          }
          if (r->status == 429) {
            ++refused;
            if (!r->has("Retry-After: 1") || !r->body.empty()) ++malformed;
          } else {
            ++answered;
          }
        }
      });
    const auto flood_end = Clock::now() + std::chrono::seconds(8);
    double flooded = 0;
    std::thread user([&] { flooded = user_median(stop, 40); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Conn fresh(address(250), s.port);
    auto r = fresh.exchange(login("bob", "Bob-pass-1!"));
    std::this_thread::sleep_until(flood_end);
    stop = true;
    user.join();
    for (auto& t : flooders) t.join();

    ASSERT_TRUE(r);
    EXPECT_EQ(code_of(r->body), 0) << "fresh address: " << r->head << r->body;
    EXPECT_LE(flooded, 3 * base + 20) << "unflooded median " << base << " ms";
    EXPECT_GT(refused, 0);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(malformed, 0);
    std::printf("%s: user median %.2f ms (unflooded %.2f ms), %d checked, %d refused\n", f.name.c_str(), flooded, base,
                answered.load(), refused.load());
  }
}

}  // namespace login_admission_test
