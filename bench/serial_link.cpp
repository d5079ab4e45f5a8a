// Frames per second through one serial link to a controller that answers at
// once (a Python controller on a pseudo-terminal), against the scheduling
// bound: one send per three 1 ms phases on a shared bus whose replies end the
// transmit interval at once. The feeder keeps at most 30 frames outstanding,
// within the device's share of the send queue, so none is superseded and no
// queued frame can outlive its 1 s freshness.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orv_app_lib/state/state.hpp"
#include "orv_bg/comm/serial.hpp"
#include "orv_bg/lib.hpp"
#include "orv_protocol/protocol/v1.hpp"

namespace {

namespace asio = boost::asio;
namespace serial = orv_bg::comm::serial;
namespace v1 = orv_protocol::protocol::v1;
using orv_events::events::GlobalEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A line of fake controllers (as fake_controller.py takes them) on a new
// pseudo-terminal: the controllers' process and the name to open.
std::pair<pid_t, std::string> start_line(const std::filesystem::path& log, const char* type,
                                         const std::string& controllers, const char* interval_ms) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the benchmark.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ::grantpt(master);
  ::unlockpt(master);
  // Raw mode turns off echo and line-ending translation, which would alter binary frames. It is
  // set before the controller starts, so the first bytes already pass unchanged.
  termios t{};
  ::tcgetattr(master, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(master, TCSANOW, &t);
  // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
  std::string slave = ::ptsname(master);
  const std::string script = std::string(ORV_SOURCE_DIR) + "/orv-bg/tests/fake_controller.py";
  // The child inherits the open master and gets its descriptor number as an argument. A failed
  // exec leaves through _exit, which skips the exit handlers copied from the parent. The parent
  // then closes its own copy, so the controller process alone holds the master end.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string fd = std::to_string(master);
    ::execlp("python3", "python3", script.c_str(), fd.c_str(), log.c_str(), type, controllers.c_str(), interval_ms,
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(master);
  return {pid, std::move(slave)};
}

// One frame the controllers read: when (monotonic seconds), its device,
// command and message id (what follows them on the line is left out).
struct LineFrame {
  // Compared directly with steady_clock seconds in the flood benchmark, so both must count from
  // the same origin.
  double at;
  int device, command, message_id;
};

// A line that does not start with four numbers is skipped, and a log that cannot be opened gives
// an empty list.
std::vector<LineFrame> read_line_log(const std::filesystem::path& log) {
  std::vector<LineFrame> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    LineFrame f{};
    if (fields >> f.at >> f.device >> f.command >> f.message_id) out.push_back(f);
  }
  return out;
}

// Starts a controller and a link manager, waits for the device to be added, then keeps a window of
// frames in flight for four seconds and counts the replies. The results are the counters; the
// iteration time also includes start-up, waits and shutdown.
void BM_SerialLinkSends(benchmark::State& state) {
  const double seconds = 4.0;
  // The process id in the name keeps benchmarks running at the same time from sharing a log.
  const auto log = std::filesystem::temp_directory_path() / ("orv_bench_link_" + std::to_string(::getpid()));
  for (auto _ : state) {
    const auto [pid, slave] = start_line(log, "TEST", "99", "1000");

    auto settings = common::system::SystemSettings::default_settings();
    settings.settings.devices.timeout_ms = 5000;
    orv_events::events::GlobalChannels bus(4096);
    asio::io_context io;
    // Replies from the link arrive here; count_replies is what empties it.
    auto hal_tx = orv_bg::comm::make_event_channel(io.get_executor(), 1024);
    serial::PortInfo port{slave, serial::PortInfo::Type::Usb, {0x16C0, 1, {}, {}, {}}};
    // The port lister returns just the pseudo-terminal, so real ports of the machine are not
    // offered to the manager.
    auto manager = std::make_shared<serial::DeviceCommManager>(
        serial::LinkContext{[settings] { return settings; }, orv_types::device::DeviceList()}, bus.sender,
        [port] { return orv_util::Result<std::vector<serial::PortInfo>, serial::error::Error>({port}); });
    // Keeps io.run() from returning while no work is pending.
    auto work = asio::make_work_guard(io);
    serial::DeviceCommManager::spawn(manager, io.get_executor(), hal_tx);
    std::thread runner([&io] { io.run(); });

    std::optional<std::uint8_t> id;
    // Waits in 20 ms slices, at most 5 s, and passes over other events until a device is added.
    for (auto deadline = Clock::now() + milliseconds(5000); !id && Clock::now() < deadline;) {
      auto r = bus.receiver.recv_for(milliseconds(20));
      if (r.status == orv_events::broadcast::RecvStatus::Ok && r.value->kind() == GlobalEvent::Kind::AddDevice)
        id = r.value->get<orv_events::events::messages::AddDeviceMessage>()->device_id;
    }
    std::this_thread::sleep_for(milliseconds(1200));  // the discovery window closes
    auto payload = orv_protocol::encode_payload(v1::Empty{});
    common::interface::Message m;
    m.device_id = id.value_or(1);
    m.data = *std::move(*payload).to_v1_protocol(m.device_id, 300);

    std::uint64_t published = 0, answered = 0;
    // Takes what is queued without waiting. One event may hold several messages, so each is
    // parsed, and replies to command 300 are counted while other traffic is ignored.
    auto count_replies = [&] {
      for (;;) {
        auto ev = orv_bg::comm::try_take(*hal_tx);
        if (!ev) break;
        for (const auto& msg : ev->get<GlobalEvent::InterfaceData>()->messages) {
          auto cmd = v1::parse_command(msg.into_data().span());
          if (cmd && cmd->markers.command == 300) ++answered;
        }
      }
    };
    const auto start = Clock::now();
    const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < stop) {
      count_replies();
      // Tops the window up to 30: with 130 published and 103 answered, three more go out. The
      // subtraction is unsigned and relies on answered not passing published, that is, on one
      // reply per frame.
      while (published - answered < 30) {
        (void)bus.send(
            GlobalEvent::send_interface_data(common::interface::InterfaceMessage(common::interface::SerialMessage{m})));
        ++published;
      }
      // At the bound of 333 sends a second, 2 ms uses up less than one frame, so a window of 30
      // does not run dry during the pause.
      std::this_thread::sleep_for(milliseconds(2));
    }
    count_replies();
    // Taken before the grace period below, so late replies lower the unanswered count without
    // raising the rate.
    const std::uint64_t in_time = answered;
    std::this_thread::sleep_for(milliseconds(1500));
    count_replies();

    state.counters["sends_per_s"] = static_cast<double>(in_time) / seconds;
    state.counters["bound_per_s"] = 1000.0 / 3.0;
    // For example, 1,200 replies in 4 s are 300 a second, which is 0.9 of the bound.
    state.counters["of_bound"] = static_cast<double>(in_time) / seconds / (1000.0 / 3.0);
    state.counters["unanswered"] = static_cast<double>(published - answered);
    // Set beside published and unanswered, this helps tell frames that did not reach the
    // controller from replies that did not come back.
    std::uint64_t seen = 0;  // frames of command 300 the controller read
    for (const auto& f : read_line_log(log)) seen += f.command == 300;
    state.counters["controller_read"] = static_cast<double>(seen);
    state.counters["published"] = static_cast<double>(published);

    (void)bus.send(GlobalEvent::shutdown());
    // Gives the manager time to act on the shutdown event while the io thread still runs; after
    // stop() no further handlers are run.
    std::this_thread::sleep_for(milliseconds(50));
    work.reset();
    io.stop();
    // The thread must be joined before it and the io_context it uses are destroyed at the end of
    // the pass.
    runner.join();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::filesystem::remove(log);
}
// The body times its own window, so one pass is enough.
BENCHMARK(BM_SerialLinkSends)->Iterations(1)->Unit(benchmark::kSecond);

// The PID output of the lab under a flood: the whole background service,
// one line with a controller writing ORV_FLOOD_PER_S status frames a second
// unasked (default 3,000) and a pinch valve, the output of a PID controller
// ticking every 200 ms. Figures: the gaps between the outputs the valve's
// controller reads, against the period (goal: p99 within 10%), over
// ORV_BENCH_SECONDS (default 10).
void BM_PidOutputsUnderFlood(benchmark::State& state) {
  const char* secs = std::getenv("ORV_BENCH_SECONDS");
  const double seconds = secs ? std::atof(secs) : 10.0;
  const char* rate = std::getenv("ORV_FLOOD_PER_S");
  // With ORV_FLOOD_PER_S unset this gives "71:TEST:flood3000,72:PV", two controllers on one line.
  const std::string flood = std::string("71:TEST:flood") + (rate ? rate : "3000") + ",72:PV";
  const auto dir = std::filesystem::temp_directory_path() / ("orv_bench_flood_" + std::to_string(::getpid()));
  const auto log = dir / "line.log";
  for (auto _ : state) {
    std::filesystem::create_directories(dir);
    const auto [pid, slave] = start_line(log, "PV", flood, "200");
    // Waits up to 5 s for the log to appear. The port variable is then set before the io threads
    // start, because changing the environment is not safe while other threads read it.
    for (int i = 0; i < 500 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(milliseconds(10));
    ::setenv("ORV_SERIAL_PORTS", slave.c_str(), 1);

    auto settings = common::system::SystemSettings::default_settings();
    settings.root = dir.string();
    settings.servers.tcp.ip = "127.0.0.1";
    // Port 0 lets the system pick a free one, so a server already running does not get in the way.
    settings.servers.tcp.port = 0;
    settings.settings.devices.timeout_ms = 5000;
    if (!settings.settings.app) settings.settings.app.emplace();
    // The period under test. The 200.0 subtracted from each gap and the division by 2.0 below
    // depend on it and must change with it.
    settings.settings.app->pid_tick_ms = 200;
    orv_app_lib::state::AppState lab(orv_events::events::GlobalChannels::kServerCapacity, settings);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    // hardware_concurrency may return 0 when the count is unknown; the maximum then still gives
    // two threads.
    for (unsigned i = 0, n = std::max(2u, std::thread::hardware_concurrency()); i < n; ++i)
      threads.emplace_back([&io] { io.run(); });
    auto done = asio::co_spawn(io, orv_bg::run(lab), asio::use_future);

    using common::device::kinds::Type;
    auto devices = lab.get_device_list(common::types::user::UserId::lab());
    std::optional<std::uint8_t> valve;
    // Looks for the valve by its tag for up to 20 s, since discovery runs on the io threads and
    // decides which id it gets.
    for (auto deadline = Clock::now() + milliseconds(20000); !valve && Clock::now() < deadline;) {
      for (auto id : devices.ids())
        if (auto g = devices.get(id); g && (*g)->device->tag_name() == "pinch_valve") valve = id;
      std::this_thread::sleep_for(milliseconds(20));
    }
    auto probe = lab.setup(common::types::user::UserId::lab())
                     .add_sim_device("temperature_probe", common::types::user::UserId::lab(), false);
    // Without both devices no controller is inserted.
    if (valve && probe) {
      orv_types::pid::Controller c;
      c.name = "flood";
      c.input = {3, 0, *probe, common::device::kinds::to_wire(Type::TemperatureProbe), 1, 0};
      c.output = {9, 0, *valve, common::device::kinds::to_wire(Type::PinchValve), 1, 0};
      c.pid.enabled = true;
      c.pid.update_interval = std::chrono::nanoseconds(0);
      c.pid.schedule.emplace_back();
      lab.get_pid_controller_list(common::types::user::UserId::lab()).insert(1, c);
    }
    std::this_thread::sleep_for(milliseconds(1500));  // the discovery window closes, the flood starts
    // The log is filtered by these two times, which leaves start-up and shutdown out of the
    // figures.
    const double from = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double to = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();

    std::vector<double> outputs;
    // -1 means that no flood line has been seen in the window yet.
    long flooded_from = -1, flooded_to = 0;
    double flood_from_at = 0, flood_to_at = 0;
    for (const auto& [at, device, command, message_id] : read_line_log(log)) {
      if (at < from || at > to) continue;
      // On lines with command -1 the message id field is read as a running count of flood frames.
      // The first and last in the window give the rate: 6,000 at 2 s and 36,000 at 12 s make 3,000
      // a second.
      if (command == -1) {
        if (flooded_from < 0) {
          flooded_from = message_id;
          flood_from_at = at;
        }
        flooded_to = message_id;
        flood_to_at = at;
      } else if (valve && device == *valve && command == 256) {
        outputs.push_back(at);
      }
    }
    std::vector<double> dev;
    double longest = 0;
    // Gaps lie between neighbours, so n outputs give n - 1 of them, and fewer than two outputs
    // leave dev empty.
    for (std::size_t i = 1; i < outputs.size(); ++i) {
      const double gap = (outputs[i] - outputs[i - 1]) * 1000.0;
      longest = std::max(longest, gap);
      // Early and late outputs count alike: gaps of 188 and 212 ms both deviate by 12.
      dev.push_back(std::fabs(gap - 200.0));
    }
    std::sort(dev.begin(), dev.end());
    state.counters["outputs"] = static_cast<double>(outputs.size());
    // Fifty outputs in 10 s give 49 deviations and index 48, the largest; 200 deviations would
    // give index 198. -1 marks a run without gaps.
    state.counters["gap_p99_dev_ms"] = dev.empty() ? -1 : dev[std::min(dev.size() - 1, dev.size() * 99 / 100)];
    // One percent of the 200 ms period is 2 ms, so a deviation of 20 ms reads as 10%.
    state.counters["gap_p99_dev_pct"] = dev.empty() ? -1 : state.counters["gap_p99_dev_ms"] / 2.0;
    state.counters["gap_max_ms"] = longest;
    // No flood line, or a single one, leaves no time span to divide by and reports 0.
    state.counters["flood_per_s"] = flood_to_at <= flood_from_at ? 0
                                                                 : static_cast<double>(flooded_to - flooded_from) /
                                                                       (flood_to_at - flood_from_at);

    (void)orv_events::events::send(lab.channels().sender, GlobalEvent::shutdown());
    // The service needs the io threads to finish its shutdown, so this wait comes before stop().
    done.wait_for(std::chrono::seconds(10));
    work.reset();
    io.stop();
    // Joined before lab and io go out of scope, and before the environment is changed again.
    for (auto& th : threads) th.join();
    ::unsetenv("ORV_SERIAL_PORTS");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Comes after the controller has been killed and reaped, so it no longer writes to the log in
    // this directory.
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_PidOutputsUnderFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
