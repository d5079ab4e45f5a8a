/*
 * Starts the background services and waits for the end of the program. run binds the TCP server,
 * then starts it together with the device manager, board, device runtime and maintenance work,
 * which share one broadcast sender; a Shutdown event on that broadcast ends the wait. CtrlC turns
 * stop signals into bytes on a pipe and watch_ctrl_c turns those into Shutdown events, so a signal
 * and a shutdown from within take the same path. run_user_check supplies the server's rule on
 * which user a peer may claim.
 */
#include "orv_bg/lib.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_bg/bg/worker.hpp"
#include "orv_bg/comm/serial.hpp"
#include "orv_bg/device_hal/hal.hpp"
#include "orv_bg/pal/worker.hpp"
#include "orv_bg/tcp/peer.hpp"
#include "orv_bg/tcp/server.hpp"
#include "orv_app_lib/state/recipe.hpp"
#include "orv_app_lib/system/status.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_util/log.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_bg::lib");

namespace orv_bg {

namespace asio = boost::asio;
using orv_events::events::GlobalEvent;

namespace {

// ctrl-c, SIGTERM, SIGHUP and SIGQUIT are noted on a pipe and handed on to the
// handler that was there before (the process manager's), so both see them.
// A signal ignored before stays ignored.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The pipe's write end, or -1 while no watcher is installed. It is atomic because the signal
// handler reads it at arbitrary moments.
std::atomic<int> g_ctrl_c_fd{-1};
// The earlier handling of each signal, at the same index as in kStopSignals; the handler forwards
// to it and the destructor puts it back.
struct sigaction g_previous[std::size(kStopSignals)]{};
bool g_taken[std::size(kStopSignals)]{};

void on_ctrl_c(int sig, siginfo_t* info, void* ctx) {
  // write may change errno, and the interrupted code must find its own value again.
  const int saved = errno;
  if (const int fd = g_ctrl_c_fd.load(); fd >= 0) {
    // The pipe does not block. When it is full this byte is lost, but the bytes already in it wake
    // the watcher just the same.
    const char c = 1;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (kStopSignals[i] != sig) continue;
    const auto& previous = g_previous[i];
    // The flag tells which of the two handler forms was stored. An earlier default action is not
    // carried out, so a SIGTERM that would have ended the process only reaches the pipe.
    if (previous.sa_flags & SA_SIGINFO) {
      if (previous.sa_sigaction) previous.sa_sigaction(sig, info, ctx);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(sig);
    }
  }
}

// One watcher per process; later runs while it is installed go without.
class CtrlC {
 public:
  static std::unique_ptr<CtrlC> install(const asio::any_io_executor& ex) {
    static std::mutex mu;
    // Without the lock two runs could both read -1 and both install a watcher.
    std::lock_guard lock(mu);
    if (g_ctrl_c_fd.load() >= 0) return nullptr;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    auto w = std::unique_ptr<CtrlC>(new CtrlC(ex, fds[0], fds[1]));
    // Set before the handlers go in, so the first signal already finds the pipe.
    g_ctrl_c_fd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_sigaction = on_ctrl_c;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      g_taken[i] = false;
      // The old action is fetched before ours is installed, because on_ctrl_c may run right after
      // installation and reads g_previous.
      if (::sigaction(kStopSignals[i], nullptr, &g_previous[i]) != 0 || g_previous[i].sa_handler == SIG_IGN) continue;
      g_taken[i] = ::sigaction(kStopSignals[i], &sa, nullptr) == 0;
    }
    return w;
  }
  ~CtrlC() {
    // Handlers go back first, then the descriptor is withdrawn, then the pipe is closed. In
    // another order a signal could write to a closed or reused descriptor.
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
      if (g_taken[i]) ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
    g_ctrl_c_fd.store(-1);
    boost::system::error_code ignored;
    read_.close(ignored);
    ::close(write_fd_);
  }
  asio::posix::stream_descriptor& pipe() { return read_; }

 private:
  CtrlC(const asio::any_io_executor& ex, int r, int w) : read_(ex, r), write_fd_(w) {}
  asio::posix::stream_descriptor read_;
  int write_fd_;
};

// ctrl-c publishes Shutdown, then waits 500 ms before watching again.
asio::awaitable<void> watch_ctrl_c(std::shared_ptr<CtrlC> ctrl_c, orv_events::events::Sender tx) {
  auto ex = co_await asio::this_coro::executor;
  char buf[16];
  for (;;) {
    // One read takes up to 16 bytes, so three signals in quick succession usually make one
    // Shutdown. Signals during the pause below stay in the pipe and give another one afterwards.
    auto [ec, n] = co_await ctrl_c->pipe().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    ORV_LOG->info("ctrl-c received...");
    if (auto s = orv_events::events::send(tx, GlobalEvent::shutdown()); !s)
      ORV_LOG->error("Error sending shutdown signal: {}", s.error().debug());
    asio::steady_timer pause(ex, std::chrono::milliseconds(500));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// A peer in the process group of a run the server started acts only for
// that run's user, and is known as that run's; any other peer of the account
// may claim any user.
tcp::server::ClaimCheck run_user_check(orv_app_lib::state::AppState state) {
  return [state](const orv_events::events::SocketAddress& client, const orv_events::events::SocketAddress& server,
                 const common::types::user::UserId& claimed) {
    tcp::server::Claim claim;
    // The groups are looked up on each check, so runs started or ended since the last connection
    // count.
    const auto runs = orv_app_lib::state::recipe::run_groups(state);
    if (runs.empty()) return claim;
    for (const auto group : tcp::peer::groups_holding(client, server)) {
      const auto it = runs.find(group);
      if (it == runs.end()) continue;
      // One group of another user's run is enough to refuse, even after an earlier match. If group
      // 4200 runs for user 7, a claim for 7 is accepted with run 4200 and a claim for 8 is
      // refused.
      if (!(it->second == claimed)) return tcp::server::Claim{false, std::nullopt};
      claim.run = group;
    }
    return claim;
  };
}

}  // namespace

asio::awaitable<orv_util::Status<Error>> run(orv_app_lib::state::AppState state) {
  auto ex = co_await asio::this_coro::executor;
  auto channels = state.channels();
  auto tx = channels.sender;

  const auto build = state.status()->build_info();
  // Binding comes before any service is started, so a failure can return without anything to stop.
  auto server = tcp::server::Server::bind(ex, state.settings()->tcp_bind_to(), build ? build->git_version : "");
  if (!server) co_return orv_util::Status<Error>(orv_util::err(server.error()));

  auto hal = std::make_shared<device_hal::DeviceHal>(state);
  auto maintenance = std::make_shared<bg::BgWorker>(state);
  auto board = std::make_shared<pal::PalWorker>(state);
  const auto hal_tx = comm::make_event_channel(ex, device_hal::kHalChannelCapacity);
  // Both names refer to the same channel: the device manager and the board send into it, and the
  // device runtime receives from it and gets a sender as well.
  auto hal_rx = hal_tx;

  server->start(tx, run_user_check(state));
  auto manager = std::make_shared<comm::serial::DeviceCommManager>(
      comm::serial::LinkContext{[settings = state.settings()] { return *settings; },
                                state.get_device_list(common::types::user::UserId::lab()),
                                std::make_shared<comm::serial::worker::UnsupportedPorts>(), state.lab_reports()},
      tx, comm::serial::default_port_lister());
  comm::serial::DeviceCommManager::spawn(manager, ex, hal_tx);
  asio::co_spawn(
      ex,
      [board, t = tx, ht = hal_tx]() mutable -> asio::awaitable<void> {
        (void)co_await board->run(std::move(t), std::move(ht));
      },
      orv_util::LogEscaped(ORV_LOG, "board"));
  asio::co_spawn(
      ex,
      [hal, t = tx, rx = std::move(hal_rx), ht = hal_tx]() mutable -> asio::awaitable<void> {
        co_await hal->run(std::move(t), std::move(rx), std::move(ht));
      },
      orv_util::LogEscaped(ORV_LOG, "DeviceHal"));
  asio::co_spawn(
      ex,
      [maintenance, t = tx]() mutable -> asio::awaitable<void> {
        // A maintenance error, such as a failed database connection, is only logged; it does not
        // end run.
        if (auto r = co_await maintenance->run(std::move(t)); !r) ORV_LOG->error("{}", r.error());
      },
      orv_util::LogEscaped(ORV_LOG, "maintenance"));

  // Subscribed before the signal watcher is installed, so a Shutdown caused by an early signal is
  // not missed.
  auto own = tx.subscribe();
  own.serve(orv_events::events::kind_bits({GlobalEvent::Kind::Shutdown}));  // a flood never passes it by a ring
  std::shared_ptr<CtrlC> ctrl_c = CtrlC::install(ex);
  if (ctrl_c) asio::co_spawn(ex, watch_ctrl_c(ctrl_c, tx), orv_util::LogEscaped(ORV_LOG, "ctrl-c watch"));
  for (;;) {
    auto r = co_await orv_events::broadcast::async_recv(own, asio::use_awaitable);
    if (r.status == orv_events::broadcast::RecvStatus::Ok && r.value->kind() == GlobalEvent::Kind::Shutdown) break;
    // Once the broadcast is closed no Shutdown can arrive any more. Other receive results keep the
    // loop waiting.
    if (r.status == orv_events::broadcast::RecvStatus::Closed) break;
  }
  own.pace_publishers(false);
  ORV_LOG->info("Exiting manager thread...");
  if (ctrl_c) {
    boost::system::error_code ignored;
    // The watcher coroutine shares ownership of `ctrl_c`. Ending its pending read lets it finish
    // and release its reference, and the destructor restores the old handlers when the last one
    // goes.
    ctrl_c->pipe().cancel(ignored);
  }
  co_return orv_util::Status<Error>(orv_util::Ok{});
}

}  // namespace orv_bg
