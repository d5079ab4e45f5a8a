#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <set>
#include <sstream>

#include "common/device/kinds.hpp"
#include "orv_bg/device_hal/ticks.hpp"
#include "orv_devices/devices.hpp"
#include "orv_events/events.hpp"
#include "orv_test/log.hpp"

namespace ticks_test {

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

// Every device of a simulation user records its first value; the lab's do
// not advance. The values leave as one burst: a waiting receiver is woken
// once, with all of them already in the channel.
TEST_F(Ticks, ASimTickRecordsEverySimulatedDeviceInOneBurst) {
  UserDevices lab{UserId::lab(), {}, {}};
  for (int i = 0; i < 3; ++i) add(lab.devices, lab.user, Type::TemperatureProbe);
  UserDevices sim{UserId::user(7), {}, {}};
  std::set<std::uint8_t> ids;
  for (int i = 0; i < 40; ++i) ids.insert(add(sim.devices, sim.user, Type::TemperatureProbe));

  auto rx = channels.sender.subscribe();
  std::set<std::uint8_t> recorded;
  std::size_t wakes = 0, at_wake = 0;
  rx.position()->on_ready([&] {
    ++wakes;
    for (auto r = rx.try_recv(); r.status == orv_events::broadcast::RecvStatus::Ok; r = rx.try_recv()) {
      const auto* m = r.value->get<orv_events::events::messages::DeviceRecordableUpdatedMessage>();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->user_id, sim.user);
      recorded.insert(m->device_id);
      ++at_wake;
    }
  });
  orv_bg::device_hal::ticks::sim_tick({lab, sim}, channels.sender);
  EXPECT_EQ(wakes, 1u);
  EXPECT_EQ(at_wake, ids.size());
  EXPECT_EQ(recorded, ids);
}

// Puts a fresh device of `kind` with `channels` channels on `link` under `id`.
void replace(orv_types::device::DeviceList& list, const UserId& user, std::uint8_t id, Type kind, std::size_t channels,
             common::interface::Interface link = common::interface::Interface::Serial) {
  orv_types::device::AddDeviceMessage m;
  m.user_id = user;
  m.mapping = DeviceMapping{kind, channels, 0};
  m.interface = link;
  auto dev = orv_devices::create_device(m);
  ASSERT_TRUE(dev);
  (void)list.remove(id);
  list.insert(id, orv_types::device::DeviceObj{std::move(dev)});
}

// One user with controller `id`, named "loop", from a probe to a valve on
// `link`; each `sent()` runs one tick 100 ms after the last and counts frames.
struct OneLoop {
  UserDevices u{UserId::user(1), {}, {}};
  std::uint8_t out = 0;
  std::vector<UserDevices> users;
  PidTicker ticker;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  int step = 0;

  OneLoop(std::uint16_t id, common::interface::Interface link) {
    const auto in = add(u.devices, u.user, Type::TemperatureProbe);
    out = add(u.devices, u.user, Type::PinchValve, link);
    auto c = controller(in, out);
    c.name = "loop";
    u.pid.insert(id, c);
    users = {u};
  }
  std::size_t sent() {
    std::size_t n = 0;
    for (auto& o : ticker.tick(users, t0 + (step++) * 100ms)) n += o.messages.size();
    return n;
  }
};

TEST_F(Ticks, AnOutputGoesOnlyToTheDeviceItWasMadeFor) {
  orv_test::LogCapture lines("orv_bg::device_hal", spdlog::level::warn);

  // A serial valve, so that every output is a frame.
  OneLoop loop(7, common::interface::Interface::Serial);
  auto& u = loop.u;
  const auto out = loop.out;
  const auto sent = [&] { return loop.sent(); };
  const auto warned = [&] {
    const std::string text = lines.text();
    lines.clear();
    return text;
  };
  (void)sent();  // the first update only stamps the time
  EXPECT_EQ(sent(), 1u);

  // (kind, channels, sent, expected warning or empty): each row ticks twice.
  const std::string pump = "warning PID controller 7 (loop): output device " + std::to_string(out) +
                           " is peristaltic_pump with 1 channels, expected pinch_valve with 1; nothing sent\n";
  const std::string wide = "warning PID controller 7 (loop): output device " + std::to_string(out) +
                           " is pinch_valve with 2 channels, expected pinch_valve with 1; nothing sent\n";
  const std::string gone = "warning PID controller 7 (loop): output device " + std::to_string(out) +
                           " is absent with 0 channels, expected pinch_valve with 1; nothing sent\n";
  struct Row {
    std::optional<Type> kind;
    std::size_t channels;
    std::size_t sent;
    std::string warning;
  };
  const Row rows[] = {
      {Type::PeristalticPump, 1, 0, pump}, {Type::PinchValve, 2, 0, ""},  // still no output in between: not logged again
      {Type::PinchValve, 1, 2, ""},        {Type::PinchValve, 2, 0, wide}, {Type::PinchValve, 1, 2, ""},
      {std::nullopt, 0, 0, gone},
  };
  for (const auto& r : rows) {
    if (r.kind)
      replace(u.devices, u.user, out, *r.kind, r.channels);
    else
      (void)u.devices.remove(out);
    const std::size_t n = sent() + sent();
    EXPECT_EQ(n, r.sent) << r.warning;
    EXPECT_EQ(warned(), r.warning);
  }
}

TEST_F(Ticks, TheAbsentOutputWarningReArmsOnceTheOutputIsBack) {
  using common::interface::Interface;
  orv_test::LogCapture lines("orv_bg::device_hal", spdlog::level::warn);
  // A simulated output yields no frame, a serial one a frame per update.
  for (const auto link : {Interface::Sim, Interface::Serial}) {
    OneLoop loop(3, link);
    const std::size_t frames = link == Interface::Serial ? 2 : 0;
    const std::string gone = "warning PID controller 3 (loop): output device " + std::to_string(loop.out) +
                             " is absent with 0 channels, expected pinch_valve with 1; nothing sent\n";
    (void)loop.sent();  // the first update only stamps the time
    // Removed, restored, then removed again.
    for (int round = 0; round < 2; ++round) {
      lines.clear();
      (void)loop.u.devices.remove(loop.out);
      EXPECT_EQ(loop.sent() + loop.sent(), 0u);
      EXPECT_EQ(lines.text(), gone) << static_cast<int>(link) << " round " << round;
      lines.clear();
      replace(loop.u.devices, loop.u.user, loop.out, Type::PinchValve, 1, link);
      EXPECT_EQ(loop.sent() + loop.sent(), frames);
      EXPECT_EQ(lines.text(), "") << static_cast<int>(link) << " round " << round;
    }
  }
}

}  // namespace

}  // namespace ticks_test
