#include "orv_app/manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <random>

#include "orv_util/log.hpp"

ORV_LOG_TARGET("app");

namespace orv_app::manager {

using namespace std::chrono_literals;
using orv_events::events::GlobalEvent;

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal_fd{-1};

void on_stop_signal(int) {
  const int saved = errno;
  if (const int fd = g_signal_fd.load(); fd >= 0) {
    const char c = 1;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

template <class F>
std::thread spawn(std::shared_ptr<std::atomic<bool>> done, F f) {
  return std::thread([done, f = std::move(f)]() mutable {
    f();
    done->store(true);
  });
}

}  // namespace

void ServerShutdownHandle::register_stop(Stop stop) const {
  std::lock_guard lk(slot_->mu);
  slot_->stop = std::move(stop);
}

void ServerShutdownHandle::shutdown() const {
  std::lock_guard lk(slot_->mu);
  if (slot_->stop) slot_->stop();
}

ManagerData::~ManagerData() {
  for (auto* t : {&hal_, &server_, &ws_})
    if (*t && (*t)->thread.joinable()) (*t)->thread.detach();
}

void ManagerData::wait() {
  auto hal = std::move(hal_), server = std::move(server_), ws = std::move(ws_);
  hal_.reset();
  server_.reset();
  ws_.reset();
  auto finished = [&] {
    for (auto* t : {&hal, &server, &ws})
      if (*t && !(*t)->done->load()) return false;
    return true;
  };
  for (int round = 0; round < 1000 && !finished(); ++round) std::this_thread::sleep_for(1ms);
  ORV_LOG->info("All threads stopped...");
  for (auto* t : {&hal, &server, &ws})
    if (*t && (*t)->thread.joinable()) (*t)->thread.detach();
}

ManagerData launch(const Services& services) {
  ManagerData d;
  auto start = [failed = d.failed_](const char* what, auto run) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = spawn(done, [what, run = std::move(run), failed]() mutable {
      if (auto r = run(); !r) {
        ORV_LOG->error("Error spawning {} thread: {}", what, r.error());
        failed->store(true);
      }
    });
    return ManagerData::Thread{std::move(t), done};
  };
  if (services.hal) d.hal_ = start("HAL", services.hal);
  if (services.server) {
    auto h = d.http_handle;
    d.server_ = start("Server", [f = services.server, h] { return f(h); });
  }
  if (services.ws) {
    auto h = d.ws_handle;
    d.ws_ = start("Websocket", [f = services.ws, h] { return f(h); });
  }
  return d;
}

void install_stop_signals(std::function<void()> begin, std::function<void()> force) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  g_signal_fd.store(fds[1]);
  // The first signal starts the stop; any later one ends it at once.
  std::thread([read_fd = fds[0], begin = std::move(begin), force = std::move(force)] {
    char c;
    bool first = true;
    for (;;) {
      const ssize_t n = ::read(read_fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (first) {
        first = false;
        if (begin) begin();
        g_interrupted.store(true);
      } else if (force) {
        force();
      }
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  for (const int sig : {SIGTERM, SIGHUP}) {
    // Ignored from the start (nohup): it stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

bool interrupted() { return g_interrupted.load(); }

Outcome run(ManagerData& data, orv_events::events::GlobalChannels channels) {
  std::mt19937 pick(std::random_device{}());
  auto drain = [&] {
    ORV_LOG->info("Exiting manager thread...");
    data.http_handle.shutdown();
    data.ws_handle.shutdown();
    return Outcome::Exit;
  };
  auto on_interrupt_now = [&] {
    g_interrupted.store(false);
    ORV_LOG->info("ctrl-c received...");
    if (auto s = channels.send(GlobalEvent::shutdown()); !s)
      ORV_LOG->error("Error sending shutdown signal: {}", s.error().text());
    std::this_thread::sleep_for(500ms);
  };
  for (;;) {
    if (data.failed()) {
      if (auto s = channels.send(GlobalEvent::shutdown()); !s)
        ORV_LOG->error("Error sending shutdown signal: {}", s.error().text());
      data.http_handle.shutdown();
      data.ws_handle.shutdown();
      return Outcome::Failed;
    }
    // Either source may come first when both are ready.
    if ((pick() & 1) && interrupted()) {
      on_interrupt_now();
      return drain();
    }
    auto r = channels.receiver.recv_for(20ms);
    if (r.status == orv_events::broadcast::RecvStatus::Ok && r.value) {
      const auto kind = r.value->kind();
      if (kind == GlobalEvent::Kind::Shutdown) {
        std::this_thread::sleep_for(500ms);
        return drain();
      }
      if (kind == GlobalEvent::Kind::Restart) {
        if (auto s = channels.send(GlobalEvent::shutdown()); !s) {
          ORV_LOG->error("Error sending shutdown signal: {}", s.error().text());
          continue;
        }
        std::this_thread::sleep_for(1s);
        ORV_LOG->info("Stopping all threads...");
        data.http_handle.shutdown();
        data.ws_handle.shutdown();
        data.wait();
        std::this_thread::sleep_for(1s);
        // A stop signal meanwhile ends the server rather than relaunching it.
        return interrupted() ? Outcome::Exit : Outcome::Restart;
      }
    }
    if (interrupted()) {
      on_interrupt_now();
      return drain();
    }
  }
}

}  // namespace orv_app::manager
