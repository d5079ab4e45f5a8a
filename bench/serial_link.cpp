// Frames per second through one serial link to a controller that answers at
// once (a Python controller on a pseudo-terminal), against the scheduling
// bound: one send per three 1 ms phases on a shared bus whose replies end the
// transmit interval at once. The feeder keeps at most 40 frames outstanding
// so no queued frame can outlive its 1 s freshness.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "orv_bg/comm/serial.hpp"
#include "orv_protocol/protocol/v1.hpp"

namespace {

namespace asio = boost::asio;
namespace serial = orv_bg::comm::serial;
namespace v1 = orv_protocol::protocol::v1;
using orv_events::events::GlobalEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void BM_SerialLinkSends(benchmark::State& state) {
  const double seconds = 4.0;
  const auto log = std::filesystem::temp_directory_path() / ("orv_bench_link_" + std::to_string(::getpid()));
  for (auto _ : state) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    termios t{};
    ::tcgetattr(master, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master, TCSANOW, &t);
    const std::string slave = ::ptsname(master);
    const std::string script = std::string(ORV_SOURCE_DIR) + "/orv-bg/tests/fake_controller.py";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string fd = std::to_string(master);
      ::execlp("python3", "python3", script.c_str(), fd.c_str(), log.c_str(), "TEST", "99", "1000",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(master);

    auto settings = common::system::SystemSettings::default_settings();
    settings.settings.devices.timeout_ms = 5000;
    orv_events::events::GlobalChannels bus(4096);
    asio::io_context io;
    auto hal_tx = orv_bg::comm::make_event_channel(io.get_executor(), 1024);
    serial::PortInfo port{slave, serial::PortInfo::Type::Usb, {0x16C0, 1, {}, {}, {}}};
    auto manager = std::make_shared<serial::DeviceCommManager>(
        serial::LinkContext{[settings] { return settings; }, orv_types::device::DeviceList()}, bus.sender,
        [port] { return orv_util::Result<std::vector<serial::PortInfo>, serial::error::Error>({port}); });
    auto work = asio::make_work_guard(io);
    serial::DeviceCommManager::spawn(manager, io.get_executor(), hal_tx);
    std::thread runner([&io] { io.run(); });

    std::optional<std::uint8_t> id;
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
      while (published - answered < 40) {
        (void)bus.send(
            GlobalEvent::send_interface_data(common::interface::InterfaceMessage(common::interface::SerialMessage{m})));
        ++published;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    count_replies();
    const std::uint64_t in_time = answered;
    std::this_thread::sleep_for(milliseconds(1500));
    count_replies();

    state.counters["sends_per_s"] = static_cast<double>(in_time) / seconds;
    state.counters["bound_per_s"] = 1000.0 / 3.0;
    state.counters["of_bound"] = static_cast<double>(in_time) / seconds / (1000.0 / 3.0);
    state.counters["unanswered"] = static_cast<double>(published - answered);
    std::uint64_t seen = 0;  // frames of command 300 the controller read
    {
      std::ifstream in(log);
      double at;
      int device, command, message_id;
      while (in >> at >> device >> command >> message_id) seen += command == 300;
    }
    state.counters["controller_read"] = static_cast<double>(seen);
    state.counters["published"] = static_cast<double>(published);

    (void)bus.send(GlobalEvent::shutdown());
    std::this_thread::sleep_for(milliseconds(50));
    work.reset();
    io.stop();
    runner.join();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::filesystem::remove(log);
}
BENCHMARK(BM_SerialLinkSends)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
