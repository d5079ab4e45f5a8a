// The whole background service driving the lab over a serial link: fake
// controllers on a pseudo-terminal, listed through a link in a folder of its
// own (ORV_SERIAL_PORTS), and clients that act as the lab's WebSocket
// sessions and recipe connections do on the bus.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <iomanip>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_controller.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/handlers/frame.hpp"
#include "orv_app_lib/handlers/transports.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_bg/lib.hpp"
#include "orv_devices/devices.hpp"
#include "orv_events/response.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"

namespace serial_lab_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace handlers = orv_app_lib::handlers;
namespace msg = orv_events::events::messages;
using common::types::user::UserId;
using orv_bg::testing::read_log;
using orv_bg::testing::reported;
using orv_events::events::GlobalEvent;
using orv_events::events::SocketAddress;
using Clock = std::chrono::steady_clock;

constexpr int kSetPosition = 256;  // a pinch valve's set_position frame
constexpr int kNames = 12;         // the names a line may be listed under

common::system::SystemSettings lab_settings(std::uint64_t timeout_ms = 3000) {
  auto s = common::system::SystemSettings::default_settings();
  s.servers.tcp.ip = "127.0.0.1";
  s.servers.tcp.port = 0;
  s.settings.devices.timeout_ms = timeout_ms;
  if (!s.settings.serial.common) s.settings.serial.common.emplace();
  return s;
}

// A valve's position for its sender's i-th action: each i its own, exact in
// the frame's 32-bit float and read back as i by index_of.
double position_of(int i) { return static_cast<double>(i % 32768) / 32768.0; }
int index_of(double position) { return static_cast<int>(std::lround(position * 32768.0)); }

std::string action(std::uint8_t valve, int i) {
  std::ostringstream position;
  position << std::setprecision(17) << position_of(i);
  return R"({"device_id":)" + std::to_string(valve) + R"(,"action":6,"command":{"commands":[)" + position.str() + "]}}";
}

// The service on a lab of its own in a temporary folder; a line of
// controllers is listed under one of kNames names at a time.
class Lab {
 public:
  explicit Lab(common::system::SystemSettings s)
      : dir_(fs::temp_directory_path() /
             ("orv_serial_lab_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))),
        state_(orv_events::events::GlobalChannels::kServerCapacity, rooted(std::move(s), dir_)),
        tx_(state_.channels().sender) {
    fs::create_directories(dir_);
    std::string names;
    for (int i = 0; i < kNames; ++i) names += (i ? ":" : "") + name(i);
    ::setenv("ORV_SERIAL_PORTS", names.c_str(), 1);
    auto channels = state_.channels();
    const auto before = channels.sender.receiver_count();
    done_ = boost::asio::co_spawn(rt_.io(), orv_bg::run(state_), boost::asio::use_future);
    EXPECT_TRUE(orv_test::eventually([&] { return channels.sender.receiver_count() >= before + 4; }));
  }
  ~Lab() {
    auto channels = state_.channels();
    for (int i = 0; i < 50 && done_.wait_for(100ms) != std::future_status::ready; ++i)
      (void)channels.send(GlobalEvent::shutdown());
    ::unsetenv("ORV_SERIAL_PORTS");
    if (line_) orv_bg::testing::stop_controller(*line_);
    fs::remove_all(dir_);
  }

  const orv_app_lib::state::AppState& state() const { return state_; }
  orv_types::device::DeviceList devices() const { return state_.get_device_list(UserId::lab()); }
  std::string log_path(int n) const { return (dir_ / ("line" + std::to_string(n) + ".log")).string(); }

  // Starts a line of controllers (as fake_controller.py takes them) listed
  // under name n; its frames are logged at log_path(n).
  void plug(int n, const std::string& controllers, int interval_ms = 200) {
    line_ = orv_bg::testing::start_controllers(log_path(n), controllers, interval_ms, "PV");
    for (int i = 0; i < 500 && !fs::exists(log_path(n)); ++i) std::this_thread::sleep_for(10ms);
    fs::create_symlink(line_->slave, name(n));
    listed_ = n;
  }
  // The line's controllers go and its name with them: its port fails.
  void unplug() {
    if (!line_) return;
    fs::remove(name(listed_));
    orv_bg::testing::stop_controller(*line_);
    line_.reset();
  }

  // The lab's `count` devices of `kind` on line n, once each has been polled
  // there (its port then sends normally); empty if that does not come.
  std::vector<std::uint8_t> ready(int n, std::size_t count, std::string_view kind = "pinch_valve") {
    std::vector<std::uint8_t> ids;
    const auto found = orv_test::eventually(
        [&] {
          ids.clear();
          auto lab = devices();
          for (auto id : lab.ids())
            if (auto g = lab.get(id); g && (*g)->device->tag_name() == kind) ids.push_back(id);
          if (ids.size() != count) return false;
          const auto seen = read_log(log_path(n));
          return std::all_of(ids.begin(), ids.end(), [&](std::uint8_t id) {
            return std::any_of(seen.begin(), seen.end(),
                               [&](const auto& s) { return s.device == id && s.command == 6; });
          });
        },
        20s);
    return found ? ids : std::vector<std::uint8_t>{};
  }

  // As a WebSocket session takes a request up: once the bus has room.
  void wait_room() const {
    while (!tx_.has_room()) std::this_thread::sleep_for(1ms);
  }

  // A lab session's action; true when it was answered (its handler succeeded).
  bool session_action(std::uint8_t valve, int i) const {
    wait_room();
    static const auto handler = handlers::handler_for(handlers::Transport::WebSocket,
                                                      orv_events::request::Request::DeviceAction);
    auto r = handler(handlers::HandlerMessage{UserId::lab(),
                                              std::nullopt,
                                              {"device_action", common::json::Json::parse(action(valve, i))},
                                              state_,
                                              handlers::WebSocketSource{}});
    return static_cast<bool>(r);
  }

  // A lab recipe's action, published as its connection does; its answer
  // comes back on the bus.
  void recipe_action(const SocketAddress& from, std::uint8_t valve, int i) const {
    wait_room();
    (void)orv_events::events::send(
        tx_, msg::RxTcpSocketMessage{from, UserId::lab(), R"(["device_action",)" + action(valve, i) + "]"});
  }

 private:
  static common::system::SystemSettings rooted(common::system::SystemSettings s, const fs::path& dir) {
    s.root = dir.string();
    return s;
  }
  std::string name(int n) const { return (dir_ / ("tty" + std::to_string(n))).string(); }

  static inline int counter_ = 0;
  fs::path dir_;
  orv_app_lib::state::AppState state_;
  orv_events::events::Sender tx_;
  orv_test::Runtime rt_{4};
  std::future<orv_util::Status<orv_bg::Error>> done_;
  std::optional<orv_bg::testing::Controller> line_;
  int listed_ = 0;
};

// What the lab's clients hear on the bus: the lab's error reports (each
// published for its room and its recipe connections alike) and the
// acknowledgements of each recipe's actions.
class Hearing {
 public:
  explicit Hearing(const Lab& lab) : rx_(lab.state().channels().sender.subscribe()) {
    rx_.serve(orv_events::events::kind_bits({GlobalEvent::Kind::TxWebSocket, GlobalEvent::Kind::TxTcpSocket}));
    thread_ = std::thread([this] {
      while (!stop_) {
        auto r = rx_.recv_for(20ms);
        if (r.status == orv_events::broadcast::RecvStatus::Lagged) lagged_ = true;
        if (r.status != orv_events::broadcast::RecvStatus::Ok) continue;
        take(*r.value);
      }
    });
  }
  ~Hearing() {
    stop_ = true;
    thread_.join();
  }

  std::vector<std::string> reports() const {
    std::lock_guard lock(mu_);
    return room_;
  }
  std::vector<std::string> recipe_reports() const {
    std::lock_guard lock(mu_);
    return recipes_;
  }
  std::size_t acks(const SocketAddress& to) const {
    std::lock_guard lock(mu_);
    const auto it = acks_.find(to);
    return it == acks_.end() ? 0 : it->second;
  }
  bool lagged() const { return lagged_; }
  void clear() {
    std::lock_guard lock(mu_);
    room_.clear();
    recipes_.clear();
    acks_.clear();
  }

 private:
  static std::string error_text(const std::string& frame) {
    auto f = common::json::Json::parse(frame);
    if (f[0] != "error") return {};
    return common::json::Json::parse(f[1].get<std::string>()).get<std::string>();
  }
  void take(const GlobalEvent& ev) {
    std::lock_guard lock(mu_);
    if (const auto* tx = ev.get<msg::TxWebSocketMessage>(); tx && tx->user_id.is_lab()) {
      if (auto t = error_text(tx->payload); !t.empty()) room_.push_back(std::move(t));
    } else if (const auto* tcp = ev.get<msg::TxTcpSocketMessage>(); tcp && tcp->user_id.is_lab()) {
      if (!tcp->client_address && tcp->response == orv_events::response::Response::Error)
        recipes_.push_back(error_text(tcp->payload));
      else if (tcp->client_address && tcp->payload == R"(["device_action","ack"])")
        ++acks_[*tcp->client_address];
    }
  }

  orv_events::events::Receiver rx_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lagged_{false};
  mutable std::mutex mu_;
  std::vector<std::string> room_, recipes_;
  std::map<SocketAddress, std::size_t> acks_;
  std::thread thread_;
};

SocketAddress recipe_address(std::uint16_t port) {
  SocketAddress a;
  a.bytes[0] = 127;
  a.bytes[3] = 1;
  a.port = port;
  return a;
}

// Frames of `command` to `device` in a controller's log, from `since` (its clock).
std::size_t frames(const std::vector<orv_bg::testing::Seen>& seen, int device, int command = kSetPosition,
                   double since = 0) {
  return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& s) {
    return s.device == device && s.command == command && s.t >= since;
  }));
}

double monotonic_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// The positions a valve's controller read, in order, as the indices of the
// actions that sent them.
std::vector<int> written(const std::vector<orv_bg::testing::Seen>& seen, int device) {
  std::vector<int> out;
  for (const auto& s : seen)
    if (s.device == device && s.command == kSetPosition && s.position) out.push_back(index_of(*s.position));
  return out;
}

// A lab session and a lab recipe each send N actions back to back to one of
// two pinch valves of a port, while a third session acts every 50 ms on its
// third valve: each action that was answered is either written to the port or
// told to the lab, for every client; each valve's writes keep its sender's
// order and end with the last action its sender sent (a full queue gives up
// a device's oldest command, never its newest); the third valve, whose queue
// never fills, loses none of its actions to the bursts; the port's writes
// never pause for 2 s (seconds: only a stall fails it) and once the bursts
// are over the third valve's actions all go out again.
TEST(SerialLab, BurstsOfActionsAreEachSentOrTold) {
  for (const int n : {1000, 10000, 20000}) {
    SCOPED_TRACE(n);
    const auto wall = Clock::now();
    Lab lab(lab_settings());
    lab.plug(0, "51,52,53");
    const auto valves = lab.ready(0, 3);
    ASSERT_EQ(valves.size(), 3u);
    const std::uint8_t a = valves[0], b = valves[1], c = valves[2];
    Hearing hearing(lab);
    const auto recipe = recipe_address(41000);

    const double from = monotonic_s();
    std::atomic<std::size_t> session_answered{0}, third_answered{0};
    std::atomic<int> third_last{-1};
    std::atomic<bool> bursting{true};
    std::thread session([&] {
      for (int i = 0; i < n; ++i) session_answered += lab.session_action(a, i);
    });
    std::thread recipes([&] {
      for (int i = 0; i < n; ++i) lab.recipe_action(recipe, b, i);
    });
    std::thread third([&] {
      for (int i = 0; bursting; ++i) {
        third_answered += lab.session_action(c, i);
        third_last = i;
        std::this_thread::sleep_for(50ms);
      }
    });
    session.join();
    recipes.join();
    std::this_thread::sleep_for(500ms);
    bursting = false;
    third.join();

    const auto balanced = [&](std::uint8_t valve, std::size_t answered) {
      return frames(read_log(lab.log_path(0)), valve) + reported(hearing.reports(), valve) == answered;
    };
    // Each report goes to the room, then to the recipes: both are awaited.
    const auto all = [&] {
      return hearing.acks(recipe) == std::size_t(n) && balanced(a, session_answered) &&
             balanced(b, hearing.acks(recipe)) && balanced(c, third_answered) &&
             hearing.reports() == hearing.recipe_reports();
    };
    orv_test::eventually(all, 60s);  // only a hang reaches it
    const auto seen = read_log(lab.log_path(0));
    const auto texts = hearing.reports();
    EXPECT_EQ(session_answered.load(), std::size_t(n));
    EXPECT_EQ(hearing.acks(recipe), std::size_t(n));
    EXPECT_EQ(frames(seen, a) + reported(texts, a), session_answered.load()) << "the session's";
    EXPECT_EQ(frames(seen, b) + reported(texts, b), hearing.acks(recipe)) << "the recipe's";
    EXPECT_EQ(frames(seen, c) + reported(texts, c), third_answered.load()) << "the third client's";
    EXPECT_EQ(texts, hearing.recipe_reports()) << "the lab's recipes hear what its room hears";
    EXPECT_FALSE(hearing.lagged());
    EXPECT_EQ(reported(texts, c), 0u) << "the third client lost nothing to the bursts";
    for (const auto& [valve, last] : {std::pair{a, n - 1}, std::pair{b, n - 1}, std::pair{c, third_last.load()}}) {
      const auto order = written(seen, valve);
      ASSERT_FALSE(order.empty()) << int(valve);
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
                  std::adjacent_find(order.begin(), order.end()) == order.end())
          << "valve " << int(valve) << ": its sender's order";
      EXPECT_EQ(order.back(), last) << "valve " << int(valve) << ": its sender's last";
    }

    std::vector<double> at;
    for (const auto& s : seen)
      if (s.command == kSetPosition && s.t >= from) at.push_back(s.t);
    ASSERT_FALSE(at.empty());
    double longest = 0;
    for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
    EXPECT_LT(longest, 2.0) << "the port kept sending";

    // After the bursts, each action of the third valve is written again.
    const auto before = frames(seen, c);
    const auto told = reported(texts, c);
    constexpr int kAfter = 10;
    for (int i = 0; i < kAfter; ++i) {
      EXPECT_TRUE(lab.session_action(c, i));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(orv_test::eventually([&] { return frames(read_log(lab.log_path(0)), c) == before + kAfter; }, 10s));
    EXPECT_EQ(reported(hearing.reports(), c), told);
    std::printf("[ wall     ] N = %d: %.1f s\n", n, std::chrono::duration<double>(Clock::now() - wall).count());
  }
}

// A steady stream of actions to the two valves of a line, a lab session's
// to one and a lab recipe's to the other, while the line is unplugged (its
// controllers gone, the port failing mid-stream) or renamed (the same
// controllers back at once under another name): every answered action is
// written to the port or told to the lab ("device N is missing"), from the
// instant the link fails, whether it was queued, in flight or on the bus,
// and those reports are counted as the link's are: a device hears at most
// one text a reason and second said at once and one count. Ten runs, unplugs
// and renames in turn; writes are counted where the link makes them, since a
// controller that goes loses what it had not read.
TEST(SerialLab, APortThatFailsTakesNoCommandWithIt) {
  const auto wall = Clock::now();
  orv_test::LogCapture writes("orv_bg::comm::serial::worker", spdlog::level::debug);
  Lab lab(lab_settings());
  Hearing hearing(lab);
  int line = 0;
  lab.plug(line, "61,62");
  for (int run = 0; run < 10; ++run) {
    const bool rename = run % 2 == 1;
    SCOPED_TRACE(std::string(rename ? "rename" : "unplug") + ", run " + std::to_string(run));
    const auto valves = lab.ready(line, 2);
    ASSERT_EQ(valves.size(), 2u);
    writes.clear();
    hearing.clear();
    const auto recipe = recipe_address(static_cast<std::uint16_t>(42000 + run));
    const auto began = Clock::now();
    std::atomic<bool> streaming{true};
    std::atomic<std::size_t> session_answered{0}, recipe_sent{0};
    std::thread session([&] {
      for (int i = 0; streaming; ++i) {
        session_answered += lab.session_action(valves[0], i);
        std::this_thread::sleep_for(2ms);
      }
    });
    std::thread recipes([&] {
      for (int i = 0; streaming; ++i) {
        lab.recipe_action(recipe, valves[1], i);
        ++recipe_sent;
        std::this_thread::sleep_for(2ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    lab.unplug();
    if (!rename) std::this_thread::sleep_for(500ms);
    lab.plug(++line, "61,62");
    const bool back = lab.ready(line, 2).size() == 2;
    std::this_thread::sleep_for(200ms);
    streaming = false;
    session.join();
    recipes.join();
    ASSERT_TRUE(back) << "the line comes back";

    const auto sent = [&](std::uint8_t valve) {
      const std::string line_of = "sending from external queue: device id " + std::to_string(valve) + ", command: 256,";
      const auto lines = writes.lines();
      return static_cast<std::size_t>(std::count_if(
          lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line_of) != std::string::npos; }));
    };
    // Every recipe action is answered first: one still in the device loop
    // would keep the count moving after the wait.
    const auto balanced = [&] {
      return hearing.acks(recipe) == recipe_sent &&
             sent(valves[0]) + reported(hearing.reports(), valves[0]) == session_answered &&
             sent(valves[1]) + reported(hearing.reports(), valves[1]) == hearing.acks(recipe);
    };
    orv_test::eventually(balanced, 20s);  // only a hang reaches it
    const auto texts = hearing.reports();
    EXPECT_EQ(sent(valves[0]) + reported(texts, valves[0]), session_answered.load()) << "the session's";
    EXPECT_EQ(hearing.acks(recipe), recipe_sent.load()) << "every recipe action is answered";
    EXPECT_EQ(sent(valves[1]) + reported(texts, valves[1]), hearing.acks(recipe)) << "the recipe's";
    EXPECT_GT(reported(texts, valves[0]) + reported(texts, valves[1]), 0u) << "the failure was felt";
    EXPECT_FALSE(hearing.lagged());
    // Missing, stale or superseded: two texts each a second at most.
    const auto seconds = std::chrono::duration<double>(Clock::now() - began).count();
    for (const auto valve : valves) {
      const auto said = std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.rfind("device " + std::to_string(valve) + " ", 0) == 0 ||
               t.rfind("device " + std::to_string(valve) + ":", 0) == 0;
      });
      EXPECT_LE(static_cast<double>(said), 6 * (seconds + 2)) << "valve " << int(valve) << ", " << seconds << " s";
    }
  }
  std::printf("[ wall     ] %.1f s\n", std::chrono::duration<double>(Clock::now() - wall).count());
}

// A controller that floods its link with 3,000 frames a second: the PID
// controller whose output is a pinch valve of the same line goes on writing
// to it every period (no gap over 2 s, a bound only a stall passes), and
// every period it skipped is reported. The line's controllers answer status
// requests as controllers do, so the device loop decodes every frame.
TEST(SerialLab, PidOutputsGoOnDuringAFlood) {
  orv_test::LogCapture log("orv_bg::device_hal", spdlog::level::warn);
  auto s = lab_settings();
  if (!s.settings.app) s.settings.app.emplace();
  s.settings.app->pid_tick_ms = 200;
  Lab lab(s);
  lab.plug(0, "71:TEST:flood3000,72");
  const auto valves = lab.ready(0, 1);
  ASSERT_EQ(valves.size(), 1u);
  auto probe = lab.state().setup(UserId::lab()).add_sim_device("temperature_probe", UserId::lab(), false);
  ASSERT_TRUE(probe);
  using common::device::kinds::Type;
  orv_types::pid::Controller pid;
  pid.name = "flood";
  pid.input = {3, 0, *probe, common::device::kinds::to_wire(Type::TemperatureProbe), 1, 0};
  pid.output = {9, 0, valves[0], common::device::kinds::to_wire(Type::PinchValve), 1, 0};
  pid.pid.enabled = true;
  pid.pid.update_interval = std::chrono::nanoseconds(0);
  pid.pid.schedule.emplace_back();
  lab.state().get_pid_controller_list(UserId::lab()).insert(1, pid);

  const double from = monotonic_s();
  std::this_thread::sleep_for(6s);
  const auto seen = read_log(lab.log_path(0));
  std::vector<double> at{from};
  for (const auto& f : seen)
    if (f.device == valves[0] && f.command == kSetPosition && f.t >= from) at.push_back(f.t);
  at.push_back(monotonic_s());
  double longest = 0;
  for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
  EXPECT_GE(at.size(), 5u) << "outputs were written";
  EXPECT_LT(longest, 2.0);
  std::this_thread::sleep_for(1200ms);  // the counts of the last second are said
  long skipped = 0;                     // whole periods between two outputs
  for (std::size_t i = 2; i + 1 < at.size(); ++i) skipped += std::max(0L, std::lround((at[i] - at[i - 1]) / 0.2) - 1);
  std::size_t reported = 0, errors = 0;
  const std::regex counted(R"(\((\d+) more before it\)|: (\d+) more periods? not kept)");
  for (const auto& line : log.lines()) {
    if (line.rfind("error", 0) == 0) ++errors;
    if (line.find("PID controller 1 of user Lab: period not kept") != std::string::npos) ++reported;
    std::smatch m;
    if (line.find("PID controller 1 of user Lab") != std::string::npos && std::regex_search(line, m, counted))
      reported += std::stoul(m[1].matched ? m[1].str() : m[2].str());
  }
  EXPECT_GE(reported, static_cast<std::size_t>(skipped)) << "every skipped period reported";
  EXPECT_EQ(errors, 0u) << log.text();
  std::size_t flooded = 0;  // the flood's frames, as its controller counts them
  for (const auto& f : seen)
    if (f.command == orv_bg::testing::kFloodCount) flooded = std::max<std::size_t>(flooded, f.message_id);
  EXPECT_GT(flooded, 3000u) << "the flood ran";
}

// A controller that answers announcements but no status request, with the
// rediscovery interval equal to the time-out, goes missing and is found again
// and again: its device keeps its state (here its name) through each cycle,
// for 30 s.
TEST(SerialLab, ARediscoveredControllerKeepsItsDevicesState) {
  auto s = lab_settings(2000);
  s.settings.serial.common->rediscovery_interval_ms = 2000;
  Lab lab(s);
  orv_events::events::Receiver rx = lab.state().channels().sender.subscribe();
  rx.serve(orv_events::events::kind_bits({GlobalEvent::Kind::AddDevice, GlobalEvent::Kind::MissingDevice}));
  lab.plug(0, "81:PV:mute");
  std::optional<std::uint8_t> id;
  const auto placed = [&](std::uint8_t at) {
    return orv_test::eventually([&] {
      auto g = lab.devices().get(at);
      return g && (*g)->device->tag_name() == "pinch_valve";
    });
  };
  for (auto until = Clock::now() + 20s; !id && Clock::now() < until;) {
    auto r = rx.recv_for(50ms);
    if (r.status == orv_events::broadcast::RecvStatus::Ok && r.value->kind() == GlobalEvent::Kind::AddDevice)
      id = r.value->get<msg::AddDeviceMessage>()->device_id;
  }
  ASSERT_TRUE(id);
  ASSERT_TRUE(placed(*id));
  const auto state_of = [&](std::uint8_t at) {
    auto g = lab.devices().get(at);
    if (!g) return common::json::Json();
    auto j = (*g)->device->to_json();
    if (!j) return common::json::Json();
    auto v = std::move(j).value();
    v["base"].erase("device_id");
    return v;
  };
  {
    auto g = lab.devices().get_mut(*id);
    ASSERT_TRUE(g);
    (*g)->device->base_mut().set_name("kept valve");
  }
  const auto kept = state_of(*id);
  ASSERT_EQ(kept["base"]["name"], "kept valve");

  int missing = 0, found = 0;
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    auto r = rx.recv_for(50ms);
    if (r.status != orv_events::broadcast::RecvStatus::Ok) continue;
    if (r.value->kind() == GlobalEvent::Kind::MissingDevice) ++missing;
    if (r.value->kind() != GlobalEvent::Kind::AddDevice) continue;
    const auto again = r.value->get<msg::AddDeviceMessage>()->device_id;
    ASSERT_TRUE(again);
    ASSERT_TRUE(placed(*again));
    EXPECT_EQ(state_of(*again), kept) << "cycle " << found;
    ++found;
  }
  EXPECT_GE(missing, 2) << "it went missing again and again";
  EXPECT_GE(found, 2) << "and was found again";
}

}  // namespace
}  // namespace serial_lab_test
