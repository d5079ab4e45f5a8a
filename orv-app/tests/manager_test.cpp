// The manager loop with stand-in services: which event ends or relaunches,
// what is stopped, and how long the waits take.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "orv_app/manager.hpp"

namespace manager_test {

namespace {

using namespace std::chrono_literals;
using orv_app::manager::Outcome;
using orv_app::manager::ServerShutdownHandle;
using orv_events::events::GlobalChannels;
using orv_events::events::GlobalEvent;

// A server that runs until its registered stop is called.
struct FakeServer {
  // Guards stopped, which the stopping thread writes and the service thread waits on.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  // Counts calls rather than the state, so a second stop would show. Atomic because the test reads
  // it without the lock.
  std::atomic<int> stops{0};

  // Registers its stop before blocking, then returns Ok once that stop is called. The registered
  // function holds a bare pointer to this object, so the object must outlive the handle's use of
  // it; the tests ensure this with shared pointers.
  orv_app::manager::ServiceResult run(ServerShutdownHandle h) {
    h.register_stop([this] {
      ++stops;
      std::lock_guard lk(mu);
      stopped = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    // The predicate covers a stop that arrives before the wait begins: it then returns at once
    // instead of missing the notification.
    cv.wait(lk, [&] { return stopped; });
    return orv_util::Ok{};
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(Manager, EventsDecideTheOutcome) {
  struct Case {
    const char* name;
    std::vector<GlobalEvent> events;
    Outcome outcome;
    // Bounds in seconds from the first send to the return of run. The lower one proves that the
    // waits take place, the upper one that they do not pile up.
    double min_s, max_s;
    int http_stops;  // the exit drains the server too
  };
  // Events that decide nothing leave the bounds of a plain shutdown unchanged, and a second
  // restart adds neither time nor another stop.
  const Case cases[] = {
      {"shutdown", {GlobalEvent::shutdown()}, Outcome::Exit, 0.45, 1.5, 1},
      {"others pass",
       {GlobalEvent::reset_lab_devices(), GlobalEvent::stop_all_workers(), GlobalEvent::shutdown()},
       Outcome::Exit,
       0.45,
       1.5,
       1},
      {"restart", {GlobalEvent::restart()}, Outcome::Restart, 1.9, 3.5, 1},
      {"restart twice", {GlobalEvent::restart(), GlobalEvent::restart()}, Outcome::Restart, 1.9, 3.5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the threads, which may outlive this iteration.
    auto http = std::make_shared<FakeServer>(), ws = std::make_shared<FakeServer>();
    orv_app::manager::Services s;
    s.server = [http](ServerShutdownHandle h) { return http->run(h); };
    s.ws = [ws](ServerShutdownHandle h) { return ws->run(h); };
    s.hal = [] { return orv_app::manager::ServiceResult(orv_util::Ok{}); };
    auto data = orv_app::manager::launch(s);
    GlobalChannels channels(16);
    // Cloned before the sends, so the events are already waiting in it when run starts to read.
    auto mine = channels.clone();
    // A server that has not registered yet has no stop to call, and its count would stay 0.
    std::this_thread::sleep_for(50ms);  // servers registered
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& e : c.events) ASSERT_TRUE(channels.send(e));
    EXPECT_EQ(orv_app::manager::run(data, std::move(mine)), c.outcome);
    const double took = seconds_since(t0);
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
    EXPECT_EQ(http->stops.load(), c.http_stops);
    EXPECT_EQ(ws->stops.load(), 1);
  }
}

// Any one service that cannot start ends the run at once: Shutdown goes out
// and the servers that did start are stopped.
TEST(Manager, AServiceThatCannotStartFailsTheRun) {
  for (const char* failing : {"hal", "server", "ws"}) {
    SCOPED_TRACE(failing);
    auto http = std::make_shared<FakeServer>(), ws = std::make_shared<FakeServer>();
    const std::string which = failing;
    // Returns an error at once without touching the handle, as a server that cannot bind would.
    auto cannot = [] { return orv_app::manager::ServiceResult(orv_util::err(std::string("Address already in use"))); };
    orv_app::manager::Services s;
    s.hal = [which, cannot] { return which == "hal" ? cannot() : orv_app::manager::ServiceResult(orv_util::Ok{}); };
    s.server = [which, http, cannot](ServerShutdownHandle h) { return which == "server" ? cannot() : http->run(h); };
    s.ws = [which, ws, cannot](ServerShutdownHandle h) { return which == "ws" ? cannot() : ws->run(h); };
    GlobalChannels channels(16);
    // Subscribed before anything runs, so that the Shutdown sent during run is not missed.
    auto watcher = channels.sender.subscribe();
    auto data = orv_app::manager::launch(s);
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(orv_app::manager::run(data, channels.clone()), Outcome::Failed);
    EXPECT_LE(seconds_since(t0), 1.0);
    // A failing server never registered a stop, hence 0. With "hal" failing both servers are up
    // and each is stopped once.
    EXPECT_EQ(http->stops.load(), which == "server" ? 0 : 1);
    EXPECT_EQ(ws->stops.load(), which == "ws" ? 0 : 1);
    auto seen = watcher.recv_for(10s);
    ASSERT_TRUE(seen.value);
    EXPECT_EQ(seen.value->kind(), GlobalEvent::Kind::Shutdown);
  }
}

TEST(Manager, RestartGoesOnWhenAThreadNeverEnds) {
  // Shared with the service thread, which is still looping when run returns and may read the flag
  // after the test has ended.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto http = std::make_shared<FakeServer>();
  orv_app::manager::Services s;
  s.server = [http](ServerShutdownHandle h) { return http->run(h); };
  // Registers nothing and ends only when released.
  s.ws = [release](ServerShutdownHandle) {
    while (!*release) std::this_thread::sleep_for(1ms);
    return orv_app::manager::ServiceResult(orv_util::Ok{});
  };
  auto data = orv_app::manager::launch(s);
  GlobalChannels channels(16);
  auto mine = channels.clone();
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(channels.send(GlobalEvent::restart()));
  // The outcome is still Restart: the wait for threads is bounded, and one that stays running is
  // left behind.
  EXPECT_EQ(orv_app::manager::run(data, std::move(mine)), Outcome::Restart);
  // 1 s, the stops, 1000 rounds of at least 1 ms, 1 s.
  EXPECT_GE(seconds_since(t0), 3.0);
  // The stuck service does not keep the other server from being stopped.
  EXPECT_EQ(http->stops.load(), 1);
  *release = true;
}

// With nothing registered, shutdown has no effect. Copies share one slot: the stop registered
// through copy is the one h calls.
TEST(Manager, ShutdownHandleWithoutServerDoesNothing) {
  ServerShutdownHandle h;
  h.shutdown();
  int calls = 0;
  auto copy = h;
  copy.register_stop([&] { ++calls; });
  h.shutdown();
  h.shutdown();
  EXPECT_EQ(calls, 2);  // the handle stays stored
}

}  // namespace manager_test
