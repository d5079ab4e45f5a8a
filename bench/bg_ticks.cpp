// One simulation tick and one PID tick over 100 simulation users with 50
// simulated devices each and 10 PID controllers. At the default 100 ms
// period the share of one core is the time per iteration / 100 ms.

#include <benchmark/benchmark.h>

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
    for (int d = 0; d < 50; ++d) ids.push_back(add(ud.devices, ud.user, d % 2 ? Type::TemperatureProbe : Type::PinchValve));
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
    while (channels.receiver.try_recv().status == orv_events::broadcast::RecvStatus::Ok) {
    }
  }
}
BENCHMARK(BM_Ticks)->Unit(benchmark::kMillisecond);

}  // namespace
