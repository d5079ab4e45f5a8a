#include "orv_app/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "orv_events/broadcast_asio.hpp"
#include "orv_util/check.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("app");

namespace orv_app::manager {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using orv_events::events::GlobalEvent;

void ServerShutdownHandle::register_stop(Stop stop) const {
  std::lock_guard lk(slot_->mu);
  slot_->stop = std::move(stop);
}

void ServerShutdownHandle::shutdown() const {
  std::lock_guard lk(slot_->mu);
  if (slot_->stop) slot_->stop();
}

void ManagerData::Ends::ended(bool ok) {
  if (!ok) failed.store(true);
  --running;
  std::lock_guard lk(mu);
  if (wake) wake();
}

void ManagerData::release_threads() {
  for (auto* t : {&hal_, &server_, &ws_})
    if (t->joinable()) t->detach();
}

ManagerData::~ManagerData() { release_threads(); }

ManagerData launch(const Services& services) {
  ManagerData d;
  auto start = [ends = d.ends_](const char* what, auto run) {
    ++ends->running;
    return std::thread([what, run = std::move(run), ends]() mutable {
      auto r = run();
      if (!r) ORV_LOG->error("Error spawning {} thread: {}", what, r.error());
      ends->ended(static_cast<bool>(r));
    });
  };
  if (services.hal) d.hal_ = start("HAL", services.hal);
  if (services.server) d.server_ = start("Server", [f = services.server, h = d.http_handle] { return f(h); });
  if (services.ws) d.ws_ = start("Websocket", [f = services.ws, h = d.ws_handle] { return f(h); });
  return d;
}

// The manager's event loop and its signals. During the start one wait
// notes a signal; while the manager runs, the loop awaits them itself.
struct StopSignals::Impl {
  asio::io_context ioc;
  asio::signal_set set{ioc};
  bool came = false;  // a signal came before the manager ran
  std::function<void()> begin, force;

  Impl() {
    set.add(SIGINT);
    for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
      // Ignored from the start (nohup): it stays ignored.
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      set.add(sig);
    }
    set.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) came = true;
    });
  }

  void poll() {
    if (ioc.stopped()) ioc.restart();
    ioc.poll();
  }
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {}
StopSignals::~StopSignals() = default;

bool StopSignals::requested() {
  impl_->poll();
  return impl_->came;
}

void StopSignals::on_stop(std::function<void()> begin, std::function<void()> force) {
  impl_->begin = std::move(begin);
  impl_->force = std::move(force);
}

namespace {

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Loop {
  asio::io_context& ioc;
  ManagerData& data;
  orv_events::events::GlobalChannels channels;
  StopSignals::Impl* signals;
  std::shared_ptr<Wake> ends;
  // The blocking stops of the servers run here, so that the loop still
  // takes a second signal meanwhile.
  asio::thread_pool blocking{1};
  bool interrupted = false;

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(ioc, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> off_loop(std::function<void()> f) {
    co_await asio::co_spawn(
        blocking,
        [f = std::move(f)]() -> asio::awaitable<void> {
          f();
          co_return;
        },
        asio::use_awaitable);
  }

  asio::awaitable<void> stop_servers() {
    co_await off_loop([&] { data.http_handle.shutdown(); });
    co_await off_loop([&] { data.ws_handle.shutdown(); });
  }

  void send_shutdown() {
    if (auto s = channels.send(GlobalEvent::shutdown()); !s)
      ORV_LOG->error("Error sending shutdown signal: {}", s.error().text());
  }

  // Every stop signal, from the start of the loop to its end, goes through
  // here: the first begins the stop (and wakes the loop), any later one
  // ends it at once. No other wait takes them, so none is lost to an `||`
  // that another branch won.
  int seen = 0;
  bool stop_taken = false;  // the loop has turned to the signal's stop
  std::shared_ptr<Wake> stop_wake = std::make_shared<Wake>(ioc, 1);

  void note_signal() {
    if (++seen == 1) {
      interrupted = true;
      if (signals->begin) signals->begin();
      (void)stop_wake->try_send(boost::system::error_code{});
    } else if (signals->force) {
      signals->force();
    }
  }

  asio::awaitable<void> watch_signals() {
    for (;;) {
      auto [ec, sig] = co_await signals->set.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)sig;
      if (ec) co_return;
      note_signal();
    }
  }

  // Up to 1 s for every service thread to end; the rest run on unattended.
  asio::awaitable<void> wait_threads() {
    asio::steady_timer deadline(ioc, 1s);
    while (data.ends()->running.load() > 0) {
      auto r = co_await (ends->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) break;
    }
    ORV_LOG->info("All threads stopped...");
    data.release_threads();
  }

  // Wakes for a stop signal, an event on the bus (into `event`) or a
  // service's end; the state those leave (`seen`, the failed flag) decides.
  asio::awaitable<void> next(orv_events::broadcast::RecvResult<GlobalEvent>& event) {
    auto recv = [&]() -> asio::awaitable<void> {
      event = co_await orv_events::broadcast::async_recv(channels.receiver, asio::use_awaitable);
    };
    auto woken = [](std::shared_ptr<Wake> w) -> asio::awaitable<void> {
      co_await w->async_receive(asio::as_tuple(asio::use_awaitable));
    };
    (void)co_await (woken(stop_wake) || recv() || woken(ends));
  }

  asio::awaitable<Outcome> exit_after(std::chrono::milliseconds pause) {
    co_await sleep(pause);
    ORV_LOG->info("Exiting manager thread...");
    co_await stop_servers();
    co_return Outcome::Exit;
  }

  asio::awaitable<Outcome> on_signal() {
    stop_taken = true;
    ORV_LOG->info("ctrl-c received...");
    send_shutdown();
    co_return co_await exit_after(500ms);
  }

  bool signalled() const { return seen > 0 && !stop_taken; }

  asio::awaitable<Outcome> run() {
    if (signals) {
      if (signals->came) note_signal();
      asio::co_spawn(ioc, watch_signals(), asio::detached);
    }
    for (;;) {
      if (signalled()) co_return co_await on_signal();
      if (data.failed()) {
        send_shutdown();
        co_await stop_servers();
        co_return Outcome::Failed;
      }
      orv_events::broadcast::RecvResult<GlobalEvent> event{};
      co_await next(event);
      if (signalled()) co_return co_await on_signal();
      if (event.status != orv_events::broadcast::RecvStatus::Ok || !event.value) continue;
      const auto kind = event.value->kind();
      if (kind == GlobalEvent::Kind::Shutdown) co_return co_await exit_after(500ms);
      if (kind != GlobalEvent::Kind::Restart) continue;
      if (auto s = channels.send(GlobalEvent::shutdown()); !s) {
        ORV_LOG->error("Error sending shutdown signal: {}", s.error().text());
        continue;
      }
      co_await sleep(1s);
      ORV_LOG->info("Stopping all threads...");
      co_await stop_servers();
      co_await wait_threads();
      co_await sleep(1s);
      // A stop signal meanwhile ends the server rather than relaunching it.
      co_return interrupted ? Outcome::Exit : Outcome::Restart;
    }
  }
};

}  // namespace

Outcome run(ManagerData& data, orv_events::events::GlobalChannels channels, StopSignals* signals) {
  std::optional<asio::io_context> own;
  StopSignals::Impl* impl = signals ? &signals->impl() : nullptr;
  asio::io_context& ioc = impl ? impl->ioc : own.emplace();
  if (impl) {
    // The start's wait goes; a signal it had taken is kept in `came`.
    impl->set.cancel();
    impl->poll();
  }
  if (ioc.stopped()) ioc.restart();
  auto ends = std::make_shared<Wake>(ioc, 4);
  {
    std::lock_guard lk(data.ends()->mu);
    data.ends()->wake = [ends] { (void)ends->try_send(boost::system::error_code{}); };
  }
  Loop loop{ioc, data, std::move(channels), impl, ends};
  std::optional<Outcome> outcome;
  asio::co_spawn(ioc, loop.run(), [&](std::exception_ptr e, Outcome o) {
    if (e) orv_util::LogEscaped(ORV_LOG, "manager loop")(e);
    outcome = e ? Outcome::Failed : o;
    ioc.stop();
  });
  ioc.run();
  {
    std::lock_guard lk(data.ends()->mu);
    data.ends()->wake = nullptr;
  }
  loop.blocking.join();
  data.release_threads();
  return outcome.value_or(Outcome::Failed);
}

}  // namespace orv_app::manager
