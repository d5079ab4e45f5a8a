#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/device/kinds.hpp"
#include "orv_bg/device_hal/pid.hpp"
#include "orv_bg/device_hal/tick_pumps.hpp"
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

// Outputs that reach the links a whole period late or more did not keep the
// period of their controllers: one line a controller and a second is said at
// once, the others are counted and said together once that second is over.
TEST_F(Ticks, APeriodNotKeptIsReportedOnceASecondWithTheCount) {
  orv_test::LogCapture log("orv_bg::device_hal", spdlog::level::warn, "%v");
  UserDevices u{UserId::user(1), {}, {}};
  const auto in = add(u.devices, u.user, Type::TemperatureProbe);
  const auto out = add(u.devices, u.user, Type::PinchValve, common::interface::Interface::Serial);
  u.pid.insert(1, controller(in, out));
  u.pid.insert(2, controller(in, out));
  const std::vector<UserDevices> users = {u};
  orv_bg::device_hal::ticks::sim_tick(users, channels.sender);  // the probe's value
  log.clear();
  PidTicker ticker;
  const auto t0 = std::chrono::steady_clock::now();
  const auto tick = [&](int i, std::chrono::milliseconds late) {
    for (const auto& o : ticker.tick(users, t0 + i * 100ms)) {
      EXPECT_EQ(o.controllers, (std::vector<std::uint16_t>{1, 2}));
      ticker.handed_off(o, late, 100ms);
    }
  };
  tick(0, 0ms);
  tick(1, 99ms);
  EXPECT_TRUE(log.lines().empty()) << "within its period";
  tick(2, 250ms);
  tick(3, 150ms);
  tick(4, 100ms);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "PID controller 1 of user User(1): period not kept, output 250 ms late",
                             "PID controller 2 of user User(1): period not kept, output 250 ms late",
                         }));
  std::this_thread::sleep_for(1s);
  log.clear();
  tick(5, 0ms);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "PID controller 1 of user User(1): 2 more periods not kept",
                             "PID controller 2 of user User(1): 2 more periods not kept",
                         }));
}

// Every device of a simulation user records its first value; the lab's do
// not advance. Each user's values leave as one event whose entries follow
// the order in which the tick visits the user's devices.
TEST_F(Ticks, ASimTickRecordsEachUsersDevicesInOneEvent) {
  UserDevices lab{UserId::lab(), {}, {}};
  for (int i = 0; i < 3; ++i) add(lab.devices, lab.user, Type::TemperatureProbe);
  std::vector<UserDevices> users{lab, {UserId::user(7), {}, {}}, {UserId::user(8), {}, {}}};
  std::map<std::uint64_t, std::vector<std::uint8_t>> visit_order;
  for (std::size_t u = 1; u < users.size(); ++u) {
    for (int i = 0; i < 40; ++i) add(users[u].devices, users[u].user, Type::TemperatureProbe);
    users[u].devices.for_each_mut(
        [&](std::uint8_t id, orv_types::device::DeviceObj&) { visit_order[users[u].user.number()].push_back(id); });
  }

  auto rx = channels.sender.subscribe();
  orv_bg::device_hal::ticks::sim_tick(users, channels.sender);
  std::map<std::uint64_t, std::vector<std::uint8_t>> recorded;
  for (auto r = rx.try_recv(); r.status == orv_events::broadcast::RecvStatus::Ok; r = rx.try_recv()) {
    const auto* m = r.value->get<orv_events::events::messages::DeviceRecordableUpdatedMessage>();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->user_id.is_lab());
    EXPECT_FALSE(recorded.count(m->user_id.number())) << "one event per user";
    ASSERT_FALSE(m->data.empty());
    EXPECT_EQ(m->device_id, m->data.front().first);
    for (const auto& [id, values] : m->data) {
      recorded[m->user_id.number()].push_back(id);
      EXPECT_TRUE(values.to_json().is_object());
    }
  }
  EXPECT_EQ(recorded, visit_order);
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

// A clock that moves only when the test moves it; its timers look at it
// again every real millisecond.
struct ManualClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;
  static inline std::atomic<rep> ns{0};
  static time_point now() { return time_point(duration(ns.load())); }
};
struct ManualWait {
  static ManualClock::duration to_wait_duration(const ManualClock::duration& d) {
    return std::clamp<ManualClock::duration>(d, 0ns, 1ms);
  }
  static ManualClock::duration to_wait_duration(const ManualClock::time_point& t) {
    return to_wait_duration(t - ManualClock::now());
  }
};
using ManualTimer = boost::asio::basic_waitable_timer<ManualClock, ManualWait>;

// The device loop's two pumps on their strands, on a clock the test moves
// in 10 ms steps, moving on only once every tick due so far has come. Each
// simulation tick holds its strand for 300 ms of that clock; the PID (200 ms)
// still ticks at each due time. A job that holds the loop's strand from 1000
// to 1450 ms delays the ticks due at 1200 and 1400: both come at 1450, one
// after the other, with their due times, and the controller's dt is the
// 200 ms between due times throughout (its integral grows by e × 0.2 a tick).
TEST(TickPumps, APidTickKeepsItsPeriodBesideALongSimulationTick) {
  namespace asio = boost::asio;
  using Ms = std::chrono::milliseconds;
  ManualClock::ns = 0;
  asio::thread_pool pool(3);
  auto loop = asio::make_strand(pool.get_executor());
  auto sim = asio::make_strand(pool.get_executor());
  ManualTimer pid_timer(loop), sim_timer(sim);
  std::atomic<bool> stop{false}, loop_held{false};
  const auto hold_until = [&stop](Ms t) {
    while (ManualClock::now().time_since_epoch() < t && !stop) std::this_thread::sleep_for(200us);
  };

  orv_types::pid::Pid pid;
  pid.enabled = true;
  pid.setpoint = 10;
  pid.update_interval = 0ns;
  pid.schedule.emplace_back();
  pid.schedule[0].controller.ki = 1;
  std::mutex mu;
  std::vector<std::pair<Ms, Ms>> pid_ticks;  // (due, clock when delivered)
  std::vector<double> outputs;
  std::atomic<int> sim_ticks{0};
  std::atomic<bool> sim_busy{false};
  std::vector<bool> during_sim;  // per PID tick: a simulation tick held its strand
  const auto stopped = [&stop] { return stop.load(); };
  asio::co_spawn(loop,
                 orv_bg::device_hal::tick_pumps::run(
                     pid_timer, ManualClock::time_point{}, 200ms,
                     [&](ManualClock::time_point due) {
                       std::lock_guard lock(mu);
                       pid_ticks.emplace_back(std::chrono::duration_cast<Ms>(due.time_since_epoch()),
                                              std::chrono::duration_cast<Ms>(ManualClock::now().time_since_epoch()));
                       during_sim.push_back(sim_busy.load());
                       auto r = orv_bg::device_hal::pid::update(pid, 0.0, std::nullopt,
                                                                orv_types::pid::Instant(due.time_since_epoch()));
                       if (r.step == orv_bg::device_hal::pid::Step::Output) outputs.push_back(r.output);
                     },
                     stopped),
                 asio::detached);
  asio::co_spawn(sim,
                 orv_bg::device_hal::tick_pumps::run(
                     sim_timer, ManualClock::time_point{}, 100ms,
                     [&](ManualClock::time_point) {
                       sim_busy = true;
                       ++sim_ticks;
                       hold_until(std::chrono::duration_cast<Ms>(ManualClock::now().time_since_epoch()) + 300ms);
                       sim_busy = false;
                     },
                     stopped),
                 asio::detached);

  const auto ticks_seen = [&] {
    std::lock_guard lock(mu);
    return pid_ticks.size();
  };
  // Only catches a hang: every wait ends as soon as the expected tick has come.
  const auto wait_for = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200us);
    return done();
  };
  for (int t = 0; t <= 1600; t += 10) {
    ManualClock::ns = std::chrono::nanoseconds(Ms(t)).count();
    const std::size_t expected = (t >= 1000 && t < 1450) ? 6 : static_cast<std::size_t>(t / 200 + 1);
    ASSERT_TRUE(wait_for([&] { return ticks_seen() >= expected; })) << "at " << t << " ms";
    EXPECT_EQ(ticks_seen(), expected) << "at " << t << " ms";
    // The simulation ticks are awaited too, so the clock never passes a held
    // one: due 0 runs 0 to 300 ms, the missed due 100 runs 300 to 600 ms, then
    // due 200 from 600 ms.
    if (t == 0 || t == 300 || t == 600) {
      const int sim_expected = t / 300 + 1;
      ASSERT_TRUE(wait_for([&] { return sim_ticks.load() == sim_expected; })) << "at " << t << " ms";
    }
    if (t == 1000) {
      asio::post(loop, [&] {
        loop_held = true;
        hold_until(1450ms);
      });
      ASSERT_TRUE(wait_for([&] { return loop_held.load(); }));
    }
  }
  stop = true;
  asio::post(loop, [&] { pid_timer.cancel(); });
  asio::post(sim, [&] { sim_timer.cancel(); });
  pool.join();

  ASSERT_EQ(pid_ticks.size(), 9u);
  for (std::size_t k = 0; k < pid_ticks.size(); ++k) {
    const auto [due, at] = pid_ticks[k];
    EXPECT_EQ(due, Ms(200 * k));
    EXPECT_EQ(at, (due == 1200ms || due == 1400ms) ? 1450ms : due) << "due " << due.count();
  }
  ASSERT_EQ(outputs.size(), 8u);  // the first tick only takes the time
  for (std::size_t k = 0; k < outputs.size(); ++k) EXPECT_NEAR(outputs[k], 2.0 * (k + 1), 1e-9) << k;
  // The tick due at 200 ms came while the first simulation tick held its strand.
  EXPECT_TRUE(during_sim[1]);
  EXPECT_GE(sim_ticks.load(), 3);
}

}  // namespace

}  // namespace ticks_test
