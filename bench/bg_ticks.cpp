// The simulation and PID ticks over 100 simulation users with 50 simulated
// devices each and 10 PID controllers: the cost of one tick of each, and the
// two tick loops run for real at the default 100 ms.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/system/system_settings.hpp"
#include "orv_bg/device_hal/hal.hpp"

#include "orv_bg/device_hal/ticks.hpp"
#include "orv_devices/devices.hpp"

namespace {

using common::device::kinds::DeviceMapping;
using common::device::kinds::Type;
using orv_bg::device_hal::ticks::UserDevices;
using UserId = common::types::user::UserId;

std::uint8_t add(orv_types::device::DeviceList& list, const UserId& user, Type kind) {
  orv_types::device::AddDeviceMessage m;
  m.user_id = user;
  m.mapping = DeviceMapping{kind, 1, 0};
  return *list.add_device(m, orv_devices::create_device(m));
}

void BM_Ticks(benchmark::State& st) {
  orv_devices::register_types();
  std::vector<UserDevices> users;
  for (std::uint64_t u = 1; u <= 100; ++u) {
    UserDevices ud{UserId::user(u), {}, {}};
    std::vector<std::uint8_t> ids;
    for (int d = 0; d < 50; ++d)
      ids.push_back(add(ud.devices, ud.user, d % 2 ? Type::TemperatureProbe : Type::PinchValve));
    if (u <= 10) {
      orv_types::pid::Controller c;
      c.input = {3, 0, ids[1], common::device::kinds::to_wire(Type::TemperatureProbe), 1, 0};
      c.output = {9, 0, ids[0], common::device::kinds::to_wire(Type::PinchValve), 1, 0};
      c.pid.enabled = true;
      c.pid.update_interval = std::chrono::nanoseconds(0);
      c.pid.schedule.emplace_back();
      ud.pid.insert(1, c);
    }
    users.push_back(std::move(ud));
  }
  orv_events::events::GlobalChannels channels(4096);
  orv_bg::device_hal::ticks::PidTicker pid;
  auto now = std::chrono::steady_clock::now();
  for (auto _ : st) {
    orv_bg::device_hal::ticks::sim_tick(users, channels.sender);
    benchmark::DoNotOptimize(pid.tick(users, now));
    now += std::chrono::milliseconds(100);
    while (channels.receiver.try_recv().status == orv_events::broadcast::RecvStatus::Ok) {}
  }
}
BENCHMARK(BM_Ticks)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The device HAL's two tick loops on a multi-thread runtime, as the service
// runs them (a timer per loop, each tick due one period after the last due
// time; the PID ticks on one strand, the simulation ticks on another), over a
// live state of users x devices (100 x 50, and 16 x 254) with 10 controllers.
// Reports the process's CPU as a share of one core (the runtime's threads
// alone as loop_cpu_pct_of_core, without the thread that drains the
// broadcast), how late ticks start (all, and the PID ticks alone) and how
// long a simulation tick takes, and the longest gap between two PID ticks.
// ORV_BENCH_SECONDS sets the length of the run (default 30).
void BM_TickLoopLateness(benchmark::State& st) {
  orv_devices::register_types();
  orv_app_lib::state::AppState state(4096, common::system::SystemSettings::default_settings());
  const auto users = static_cast<std::uint64_t>(st.range(0));
  const auto per_user = static_cast<int>(st.range(1));
  for (std::uint64_t u = 1; u <= users; ++u) {
    const auto user = UserId::user(u);
    auto setup = state.setup(user);
    std::vector<std::uint8_t> ids;
    for (int d = 0; d < per_user; ++d) {
      orv_types::device::AddDeviceMessage m;
      m.user_id = user;
      m.mapping = DeviceMapping{d % 2 ? Type::TemperatureProbe : Type::PinchValve, 1, 0};
      ids.push_back(*setup.add_device(m));
    }
    if (u <= 10) {
      orv_types::pid::Controller c;
      c.input = {3, 0, ids[1], common::device::kinds::to_wire(Type::TemperatureProbe), 1, 0};
      c.output = {9, 0, ids[0], common::device::kinds::to_wire(Type::PinchValve), 1, 0};
      c.pid.enabled = true;
      c.pid.schedule.emplace_back();
      state.get_pid_controller_list(user).insert(1, c);
    }
  }
  orv_bg::device_hal::DeviceHal hal(state);
  auto channels = state.channels();
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop.load()) (void)channels.receiver.recv_for(std::chrono::milliseconds(20));
  });

  const char* env = std::getenv("ORV_BENCH_SECONDS");
  const auto length = std::chrono::seconds(env ? std::max(1, std::atoi(env)) : 30);
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  using clock = std::chrono::steady_clock;

  for (auto _ : st) {
    boost::asio::io_context io;
    std::mutex mu;
    std::vector<double> late_ms, pid_late_ms, sim_ms;
    double pid_max_gap_ms = 0;
    std::optional<clock::time_point> last_pid;
    const auto start = clock::now();
    const auto end = start + length;
    // As in the service: each loop's first tick is due when it starts, and
    // each loop has a strand of its own.
    auto loop = [&](bool is_pid) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (auto due = clock::now(); due < end; due += kPeriod) {
        timer.expires_at(due);
        co_await timer.async_wait(boost::asio::use_awaitable);
        const auto woke = clock::now();
        {
          std::lock_guard lock(mu);
          late_ms.push_back(std::chrono::duration<double, std::milli>(woke - due).count());
          if (is_pid) {
            pid_late_ms.push_back(late_ms.back());
            if (last_pid)
              pid_max_gap_ms = std::max(pid_max_gap_ms,
                                        std::chrono::duration<double, std::milli>(woke - *last_pid).count());
            last_pid = woke;
          }
        }
        if (is_pid) {
          hal.pid_tick(channels.sender, due, [&](std::function<void()> job) { boost::asio::post(io, std::move(job)); });
        } else {
          hal.sim_tick(channels.sender);
          std::lock_guard lock(mu);
          sim_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - woke).count());
        }
      }
    };
    boost::asio::co_spawn(boost::asio::make_strand(io), loop(true), boost::asio::detached);
    boost::asio::co_spawn(boost::asio::make_strand(io), loop(false), boost::asio::detached);
    timespec c0{}, c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    std::vector<std::thread> threads;
    std::atomic<long> loop_ns{0};
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        io.run();
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        loop_ns += t.tv_sec * 1'000'000'000L + t.tv_nsec;
      });
    for (auto& t : threads) t.join();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    const double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
    const double wall = std::chrono::duration<double>(clock::now() - start).count();
    const auto p99 = [](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      return v[v.size() * 99 / 100];
    };
    st.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    st.counters["loop_cpu_pct_of_core"] = 100.0 * static_cast<double>(loop_ns.load()) / 1e9 / wall;
    st.counters["p99_late_ms"] = p99(late_ms);
    st.counters["pid_p99_late_ms"] = p99(pid_late_ms);
    // The wall time of a simulation tick, the longest a PID tick due behind it waits.
    st.counters["sim_tick_p99_ms"] = p99(sim_ms);
    st.counters["sim_tick_p50_ms"] = sim_ms[sim_ms.size() / 2];
    st.counters["max_late_ms"] = late_ms.back();
    st.counters["pid_max_gap_ms"] = pid_max_gap_ms;
    st.counters["ticks"] = static_cast<double>(late_ms.size());
  }
  stop = true;
  drain.join();
}
BENCHMARK(BM_TickLoopLateness)->Args({100, 50})->Args({16, 254})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
