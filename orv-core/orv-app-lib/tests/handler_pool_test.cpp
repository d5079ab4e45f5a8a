// Lengthy handlers on the handler pool, the I/O threads that share one
// event loop, clients that go while their request waits, and the reply
// budget; the pool itself and the principal of a request.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/app.hpp"
#include "orv_app_lib/server/handler_pool.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_test/net.hpp"

namespace handler_pool_test {

using namespace orv_app_lib;
using namespace std::chrono_literals;
using server::HandlerPool;
using server::server::Server;
using server::server::ServerSettings;
using web::Request;

namespace {

// What the test routes saw, and the gate that holds /hold and /block.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> held{0}, finished{0}, counted{0}, pieces{0}, streams_dropped{0};

  void wait_open() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

web::Route lengthy(web::Handler h) { return web::Route{.handler = std::move(h), .lengthy = true}; }

web::HandlerResult text(std::string body) {
  return web::Response::with_body(200, "text/plain; charset=utf-8", std::move(body));
}

void routes(server::router::Scope& root, const std::shared_ptr<Probe>& p) {
  auto& api = root.scope("/api");
  api.get("/ping", [](Request&) { return text("pong"); });
  // Held until released: on the handler pool, and on an I/O thread.
  api.route("GET", "/hold", lengthy([p](Request&) {
              ++p->held;
              p->wait_open();
              ++p->finished;
              return text("held");
            }));
  api.get("/block", [p](Request&) {
    ++p->held;
    p->wait_open();
    return text("blocked");
  });
  api.route("GET", "/count", lengthy([p](Request&) { return text(std::to_string(++p->counted)); }));
  // A lengthy reply of {n} bytes.
  api.route("GET", "/big/{n}", lengthy([p](Request& r) {
              ++p->counted;
              return text(std::string(std::stoul(std::string(*r.match_info("n"))), 'x'));
            }));
  // 10,000 pieces of 64 KiB, made as they are sent.
  api.get("/stream", [p](Request&) {
    struct Dropped {
      explicit Dropped(std::shared_ptr<Probe> probe) : p(std::move(probe)) {}
      Dropped(const Dropped&) = delete;
      Dropped& operator=(const Dropped&) = delete;
      ~Dropped() { ++p->streams_dropped; }
      std::shared_ptr<Probe> p;
    };
    auto r = web::Response::empty(200);
    r.headers.set("Content-Type", "text/plain");
    r.stream = [p, d = std::make_shared<Dropped>(p)](std::string& out) -> web::BodyChunk {
      out.assign(64 * 1024, 'y');
      return ++p->pieces < 10'000;
    };
    return web::HandlerResult(std::move(r));
  });
  api.get("/waiting", [](Request& r) { return text(std::to_string(r.app_data<HandlerPool>()->waiting())); });
}

struct Served {
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::optional<server::server::RunningServer> running;
  std::uint16_t port = 0;

  explicit Served(ServerSettings s) {
    s.host = "127.0.0.1";
    s.port = 0;
    Server server;
    auto p = probe;
    server.register_state(nullptr).register_settings(s).register_service(
        [p](server::router::Scope& root) { routes(root, p); });
    auto r = server.start();
    EXPECT_TRUE(r);
    if (r) {
      running.emplace(std::move(*r));
      port = running->port();
    }
  }
  ~Served() {
    // Nothing the server holds waits for the test any more.
    probe->release();
  }
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// The body of the next reply on the connection (with a Content-Length);
// empty when none came. The deadline only catches a hang.
std::string body_of_reply(orv_test::Client& c) {
  std::string in;
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      const auto at = in.find("Content-Length: ");
      if (at != std::string::npos && at < head) {
        const auto length = std::stoul(in.substr(at + 16));
        if (in.size() >= head + 4 + length) return in.substr(head + 4, length);
      }
    }
    if (std::chrono::steady_clock::now() > end || c.closed()) return "";
    in += c.read_n(1, 100ms);
  }
}
std::string ask(orv_test::Client& c, const std::string& path) {
  c.send(get(path));
  return body_of_reply(c);
}
std::string ask(std::uint16_t port, const std::string& path) {
  orv_test::Client c(port);
  return ask(c, path);
}

// Ends a client's connection with a reset, as a client that vanishes does.
void reset(std::unique_ptr<orv_test::Client>& c) {
  linger l{1, 0};
  ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.reset();
}

}  // namespace

// A lengthy handler holds no I/O thread: with one I/O thread and every
// pool thread held, other requests are served.
TEST(LengthyHandlers, RunOffTheIoThreads) {
  ServerSettings s;
  s.workers = 1;
  s.handler_threads = 2;
  Served srv(s);
  ASSERT_TRUE(srv.running);
  std::vector<std::unique_ptr<orv_test::Client>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<orv_test::Client>(srv.port));
    holders.back()->send(get("/api/hold"));
  }
  ASSERT_TRUE(orv_test::eventually([&] { return srv.probe->held == 2; }, 10s));
  EXPECT_EQ(ask(srv.port, "/api/ping"), "pong");
  srv.probe->release();
  for (auto& h : holders) EXPECT_EQ(body_of_reply(*h), "held");
}

// The I/O threads share the connections: a handler that blocks its thread
// holds up its own connection only, also for connections opened before it.
TEST(IoThreads, ABlockedThreadHoldsUpOnlyItsOwnConnection) {
  ServerSettings s;
  s.workers = 4;
  Served srv(s);
  ASSERT_TRUE(srv.running);
  std::vector<std::unique_ptr<orv_test::Client>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<orv_test::Client>(srv.port));
    ASSERT_EQ(ask(*clients.back(), "/api/ping"), "pong");
  }
  clients[0]->send(get("/api/block"));
  ASSERT_TRUE(orv_test::eventually([&] { return srv.probe->held == 1; }, 10s));
  for (std::size_t i = 1; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ask(*clients[i], "/api/ping"), "pong");
  }
  srv.probe->release();
  EXPECT_EQ(body_of_reply(*clients[0]), "blocked");
}

// Requests whose clients reset their connections while they wait for the
// pool never run; a handler that has begun runs to its end without its
// client; a streamed reply whose client went is made no further.
TEST(LengthyHandlers, WorkForAClientThatWentIsNotStarted) {
  ServerSettings s;
  s.handler_threads = 1;
  Served srv(s);
  ASSERT_TRUE(srv.running);
  auto holder = std::make_unique<orv_test::Client>(srv.port);
  holder->send(get("/api/hold"));
  ASSERT_TRUE(orv_test::eventually([&] { return srv.probe->held == 1; }, 10s));

  std::vector<std::unique_ptr<orv_test::Client>> gone;
  for (int i = 0; i < 20; ++i) {
    gone.push_back(std::make_unique<orv_test::Client>(srv.port));
    gone.back()->send(get("/api/count"));
  }
  ASSERT_TRUE(orv_test::eventually([&] { return ask(srv.port, "/api/waiting") == "20"; }, 10s));
  for (auto& c : gone) reset(c);
  EXPECT_TRUE(orv_test::eventually([&] { return ask(srv.port, "/api/waiting") == "0"; }, 10s));
  reset(holder);
  srv.probe->release();
  EXPECT_TRUE(orv_test::eventually([&] { return srv.probe->finished == 1; }, 10s));
  EXPECT_EQ(ask(srv.port, "/api/count"), "1");

  // 640 MiB if it went on: a small receive buffer takes a few pieces.
  auto reader = std::make_unique<orv_test::Client>(srv.port, 16 * 1024);
  reader->send(get("/api/stream"));
  EXPECT_FALSE(reader->read_n(1 << 20, 10s).empty());
  reset(reader);
  EXPECT_TRUE(orv_test::eventually([&] { return srv.probe->streams_dropped == 1; }, 10s));
  EXPECT_LT(srv.probe->pieces, 1'000);
}

// Replies in flight stay within the reply budget: one that does not fit is
// not built until room comes back, when a client has read its reply or was
// closed at the reply deadline.
TEST(ReplyBudget, AReplyThatDoesNotFitWaitsForRoom) {
  const std::string big = "/api/big/6000000";
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    bool first_reads;
  };
  for (const auto& c : {Case{"the first client reads", 60s, true}, Case{"the first client reads nothing", 1s, false}}) {
    SCOPED_TRACE(c.name);
    ServerSettings s;
    s.handler_threads = 4;
    s.reply_memory = 8u << 20;
    s.reply_timeout = c.deadline;
    Served srv(s);
    ASSERT_TRUE(srv.running);
    std::vector<std::unique_ptr<orv_test::Client>> readers;
    for (int i = 0; i < 2; ++i) {
      readers.push_back(std::make_unique<orv_test::Client>(srv.port, 4096));
      readers.back()->send(get(big));
      if (i == 0) {
        ASSERT_TRUE(orv_test::eventually([&] { return srv.probe->counted == 1; }, 10s));
      }
    }
    ASSERT_TRUE(orv_test::eventually([&] { return ask(srv.port, "/api/waiting") == "1"; }, 10s));
    EXPECT_EQ(srv.probe->counted, 1);
    // Else the deadline closes it.
    if (c.first_reads) {
      EXPECT_GE(readers[0]->read_n(6'000'000, 10s).size(), 6'000'000u);
    }
    EXPECT_TRUE(orv_test::eventually([&] { return srv.probe->counted == 2; }, 10s));
    EXPECT_GE(readers[1]->read_n(6'000'000, 10s).size(), 6'000'000u);
  }
}

// The pool serves waiting jobs in their order, never one withdrawn, and
// drops the waiting ones when it stops.
TEST(HandlerPool, JobsRunInTurnWithdrawnOnesNever) {
  HandlerPool pool(HandlerPool::Limits{.threads = 1});
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> started, ended;
  auto job = [&](std::string name) {
    return [&, name] {
      std::unique_lock lk(mu);
      started.push_back(name);
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
    };
  };
  auto done = [&](std::string name) {
    return [&, name](bool ran) {
      std::lock_guard lk(mu);
      ended.push_back(name + (ran ? " ran" : " dropped"));
      cv.notify_all();
    };
  };
  const web::Principal who{.address = "127.0.0.1"};
  std::vector<web::Budget::Share> rooms(5);
  for (auto& r : rooms) r = web::Budget::Share(pool.replies());
  pool.submit(who, rooms[0], job("first"), done("first"));
  auto second = pool.submit(who, rooms[1], job("second"), done("second"));
  pool.submit(who, rooms[2], job("third"), done("third"));
  pool.withdraw(second);
  {
    std::unique_lock lk(mu);
    go = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ended.size() == 3; }));
    EXPECT_EQ(started, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(ended, (std::vector<std::string>{"second dropped", "first ran", "third ran"}));
    go = false;
  }
  // Each job held its reply room from its start.
  EXPECT_EQ(rooms[0].size(), 8u << 20);
  EXPECT_EQ(rooms[1].size(), 0u);

  pool.submit(who, rooms[3], job("held"), done("held"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started.size() == 3; }));
  }
  pool.submit(who, rooms[4], job("never"), done("never"));
  std::thread stopper([&] { pool.stop(); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ended.size() == 4; }));
    EXPECT_EQ(ended.back(), "never dropped");
    go = true;
    cv.notify_all();
  }
  stopper.join();
  EXPECT_EQ(ended.back(), "held ran");
  EXPECT_EQ(started.back(), "held");
}

// One principal's many waiting requests take turns with the others' one
// each: the principals take a thread in turn, not in the order they asked.
TEST(HandlerPool, PrincipalsTakeTurns) {
  HandlerPool pool(HandlerPool::Limits{.threads = 1});
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> started;
  std::size_t ended = 0;
  const web::Principal flooder{.address = "10.0.0.1"};
  const web::Principal other{.address = "10.0.0.2"};
  const web::Principal user{.account = 7, .sign_in = "s"};
  std::vector<web::Budget::Share> rooms(6);
  for (auto& r : rooms) r = web::Budget::Share(pool.replies());
  auto submit = [&](const web::Principal& who, std::string name, std::size_t i) {
    pool.submit(
        who, rooms[i],
        [&, name] {
          std::unique_lock lk(mu);
          started.push_back(name);
          cv.notify_all();
          cv.wait(lk, [&] { return go; });
        },
        [&](bool) {
          std::lock_guard lk(mu);
          ++ended;
          cv.notify_all();
        });
  };
  submit(flooder, "a1", 0);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started.size() == 1; }));
  }
  submit(flooder, "a2", 1);
  submit(flooder, "a3", 2);
  submit(flooder, "a4", 3);
  submit(other, "b1", 4);
  submit(user, "c1", 5);
  std::unique_lock lk(mu);
  go = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ended == 6; }));
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3", "a4"}));
}

// A signed-in request is its sign-in's, within its account; any other its
// client address's.
TEST(Principal, SignInWithinTheAccountElseTheAddress) {
  const server::session::SignIn sign_in{"abcdefghijklmnopqrstuv", "ledger", 7, 0};
  struct Case {
    const char* name;
    web::Session::Entries entries;
    web::Principal want;
  };
  const Case cases[] = {
      {"signed in",
       {{"uid", "{}"}, {std::string(server::session::kSignInKey), sign_in.to_json()}},
       {7, "abcdefghijklmnopqrstuv", ""}},
      {"no session", {}, {std::nullopt, "", "127.0.0.9"}},
      {"a session without a sign-in", {{"registration", "{}"}}, {std::nullopt, "", "127.0.0.9"}},
      {"an unreadable sign-in", {{std::string(server::session::kSignInKey), "[1"}}, {std::nullopt, "", "127.0.0.9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.peer = "127.0.0.9";
    r.session = web::Session(c.entries);
    EXPECT_EQ(server::principal_of(r), c.want);
  }
}

}  // namespace handler_pool_test
