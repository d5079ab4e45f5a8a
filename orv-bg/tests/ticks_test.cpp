#include <gtest/gtest.h>

#include "common/device/kinds.hpp"
#include "orv_bg/device_hal/ticks.hpp"
#include "orv_devices/devices.hpp"

namespace {

using namespace std::chrono_literals;
using common::device::kinds::DeviceMapping;
using common::device::kinds::Type;
using orv_bg::device_hal::ticks::PidTicker;
using orv_bg::device_hal::ticks::UserDevices;
using UserId = common::types::user::UserId;

std::uint8_t add(orv_types::device::DeviceList& list, const UserId& user, Type kind,
                 common::interface::Interface link = common::interface::Interface::Sim) {
  orv_types::device::AddDeviceMessage m;
  m.user_id = user;
  m.mapping = DeviceMapping{kind, 1, 0};
  m.interface = link;
  auto dev = orv_devices::create_device(m);
  EXPECT_TRUE(dev);
  auto id = list.add_device(m, std::move(dev));
  EXPECT_TRUE(id);
  return *id;
}

// A controller from the probe (temperature) to the valve (position).
orv_types::pid::Controller controller(std::uint8_t in, std::uint8_t out) {
  orv_types::pid::Controller c;
  c.input = {3, 0, in, common::device::kinds::to_wire(Type::TemperatureProbe), 1, 0};
  c.output = {9, 0, out, common::device::kinds::to_wire(Type::PinchValve), 1, 0};
  c.pid.enabled = true;
  c.pid.setpoint = 1000;
  c.pid.update_interval = 0ns;
  c.pid.schedule.emplace_back();
  c.pid.schedule[0].controller.kp = 1;
  return c;
}

struct Ticks : ::testing::Test {
  Ticks() { orv_devices::register_types(); }
  orv_events::events::GlobalChannels channels{4096};
};

TEST_F(Ticks, ControllersUpdateAndAnInvalidAccessorSilencesItsUser) {
  UserDevices good{UserId::user(1), {}, {}};
  const auto in = add(good.devices, good.user, Type::TemperatureProbe);
  const auto out = add(good.devices, good.user, Type::PinchValve);
  good.pid.insert(1, controller(in, out));

  UserDevices bad{UserId::user(2), {}, {}};
  const auto bin = add(bad.devices, bad.user, Type::TemperatureProbe);
  const auto bout = add(bad.devices, bad.user, Type::PinchValve);
  auto broken = controller(bin, bout);
  broken.input.kind = 200;
  bad.pid.insert(1, broken);
  bad.pid.insert(2, controller(bin, bout));

  const std::vector<UserDevices> users = {good, bad};
  orv_bg::device_hal::ticks::sim_tick(users, channels.sender);
  PidTicker ticker;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<orv_bg::device_hal::ticks::UserOutput> sent;
  for (int i = 0; i < 3; ++i) {
    orv_bg::device_hal::ticks::sim_tick(users, channels.sender);
    for (auto& o : ticker.tick(users, t0 + i * 100ms)) sent.push_back(std::move(o));
  }
  for (const auto& o : sent) EXPECT_EQ(o.user, good.user);
  EXPECT_TRUE((*good.pid.get(1))->pid.last_output);
  // The invalid first controller stops the user's pass before the second.
  EXPECT_FALSE((*bad.pid.get(2))->pid.last_tick);
}

}  // namespace
