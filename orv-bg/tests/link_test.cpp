// A link driven end to end: a pseudo-terminal pair, its slave end handed to
// the link manager through the port lister, a Python device controller on the
// master end.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fake_controller.hpp"
#include "orv_bg/comm/serial.hpp"
#include "orv_devices/devices.hpp"
#include "orv_events/response.hpp"
#include "orv_protocol/protocol/v1.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"

namespace orv_bg::comm::serial::link_test {
namespace {

namespace asio = boost::asio;
namespace v1 = orv_protocol::protocol::v1;
using orv_bg::testing::Controller;
using orv_bg::testing::start_controller;
using orv_bg::testing::start_controllers;
using orv_bg::testing::stop_controller;
using orv_events::events::GlobalEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Seen {
  double t;
  int device, command, message_id;
};

std::vector<Seen> read_log(const std::string& path) {
  std::vector<Seen> out;
  std::ifstream in(path);
  Seen s{};
  while (in >> s.t >> s.device >> s.command >> s.message_id) out.push_back(s);
  return out;
}

class Rig {
 public:
  explicit Rig(common::system::SystemSettings settings) : settings_(std::move(settings)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("orv_link_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    hal_rx_ = make_event_channel(io_.get_executor(), 1024);
    LinkContext ctx{[s = settings_] { return s; }, lab_};
    manager_ = std::make_shared<DeviceCommManager>(ctx, bus_.sender, [this] {
      std::lock_guard lock(mu_);
      return orv_util::Result<std::vector<PortInfo>, error::Error>(ports_);
    });
    DeviceCommManager::spawn(manager_, io_.get_executor(), hal_rx_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Rig() {
    (void)bus_.send(GlobalEvent::shutdown());
    std::this_thread::sleep_for(milliseconds(50));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    for (auto& c : controllers_) stop_controller(c);
    std::filesystem::remove_all(dir_);
  }

  std::string log_path(int n) const { return (dir_ / ("controller" + std::to_string(n) + ".log")).string(); }

  // Starts controller n and lists its port (only it).
  // With `keep`, the ports listed before stay listed.
  void plug(int n, std::uint32_t random_id, int interval_ms, const std::string& kind = "TEST",
            std::optional<int> requested = std::nullopt, bool keep = false) {
    plug_line(n, std::to_string(random_id), interval_ms, kind, requested, keep);
  }
  // Several controllers on one line, one per comma-separated random id.
  void plug_line(int n, const std::string& random_ids, int interval_ms, const std::string& kind = "TEST",
                 std::optional<int> requested = std::nullopt, bool keep = false) {
    controllers_.push_back(start_controllers(log_path(n), random_ids, interval_ms, kind, requested));
    // The controller opens its log once it runs; only then is its port listed.
    for (int i = 0; i < 500 && !std::filesystem::exists(log_path(n)); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    PortInfo p{controllers_.back().slave, PortInfo::Type::Usb, {0x16C0, 0x0483, std::to_string(n), {}, {}}};
    std::lock_guard lock(mu_);
    if (!keep) ports_.clear();
    ports_.push_back(p);
  }
  orv_types::device::DeviceList lab() const { return lab_; }
  void unplug_last() { stop_controller(controllers_.back()); }
  void silence_last() { orv_bg::testing::silence_last(controllers_.back()); }
  void add_noise() { orv_bg::testing::add_noise(controllers_.back()); }
  // Stops the last controller's process (it reads nothing meanwhile) or lets it go on.
  void pause_last(bool paused) { ::kill(controllers_.back().pid, paused ? SIGSTOP : SIGCONT); }
  void reset_lab_devices() { (void)bus_.send(GlobalEvent::reset_lab_devices()); }

  // The first event of `kind` within `timeout`.
  std::optional<GlobalEvent> wait_event(GlobalEvent::Kind kind, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto r = bus_.receiver.recv_for(milliseconds(20));
      if (r.status == orv_events::broadcast::RecvStatus::Ok && r.value->kind() == kind) return *r.value;
    }
    return std::nullopt;
  }

  // The texts of the "error" responses published for the lab's room until
  // `enough` holds or `timeout` passes; each must have its twin for the lab's
  // recipe connections. Other events are passed over.
  std::vector<std::string> lab_errors(milliseconds timeout,
                                      const std::function<bool(const std::vector<std::string>&)>& enough) {
    namespace m = orv_events::events::messages;
    std::vector<std::string> room, recipes;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && !(enough(room) && room.size() == recipes.size())) {
      auto r = bus_.receiver.recv_for(milliseconds(20));
      if (r.status != orv_events::broadcast::RecvStatus::Ok) continue;
      if (const auto* tx = r.value->get<m::TxWebSocketMessage>(); tx && tx->user_id.is_lab()) {
        auto frame = common::json::Json::parse(tx->payload);
        if (frame[0] == "error")
          room.push_back(common::json::Json::parse(frame[1].get<std::string>()).get<std::string>());
      }
      if (const auto* tx = r.value->get<m::TxTcpSocketMessage>();
          tx && tx->user_id.is_lab() && !tx->client_address && tx->response == orv_events::response::Response::Error) {
        auto frame = common::json::Json::parse(tx->payload);
        recipes.push_back(common::json::Json::parse(frame[1].get<std::string>()).get<std::string>());
      }
    }
    EXPECT_EQ(room, recipes);
    return room;
  }

  // Waits until the controller's log holds a frame matching `pred`.
  std::vector<Seen> wait_log(int n, const std::function<bool(const std::vector<Seen>&)>& pred, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<Seen> seen;
    do {
      seen = read_log(log_path(n));
      if (pred(seen)) break;
      std::this_thread::sleep_for(milliseconds(20));
    } while (Clock::now() < deadline);
    return seen;
  }

  void send_command(std::uint8_t device, std::uint16_t command) {
    auto p = orv_protocol::encode_payload(v1::Empty{});
    common::interface::Message m;
    m.device_id = device;
    m.data = *std::move(*p).to_v1_protocol(device, command);
    (void)bus_.send(
        GlobalEvent::send_interface_data(common::interface::InterfaceMessage(common::interface::SerialMessage{m})));
  }

  void estop(common::types::user::UserId user) {
    (void)bus_.send(GlobalEvent(orv_events::events::messages::EstopMessage{user, std::nullopt}));
  }

  // Status replies that reached the device HAL channel, as message ids.
  std::vector<int> hal_message_ids() {
    std::vector<int> ids;
    for (const auto& [device, message_id] : hal_replies()) ids.push_back(message_id);
    return ids;
  }
  // The same as (device id, message id), taken off the channel.
  std::vector<std::pair<int, int>> hal_replies() {
    std::vector<std::pair<int, int>> out;
    for (;;) {
      auto ev = try_take(*hal_rx_);
      if (!ev) break;
      for (const auto& m : ev->get<GlobalEvent::InterfaceData>()->messages) {
        auto cmd = v1::parse_command(m.into_data().span());
        if (cmd && cmd->markers.command == 6) out.emplace_back(cmd->markers.device_id, cmd->markers.message_id);
      }
    }
    return out;
  }

 private:
  static inline int counter_ = 0;
  common::system::SystemSettings settings_;
  orv_types::device::DeviceList lab_;
  std::filesystem::path dir_;
  orv_events::events::GlobalChannels bus_{4096};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  EventReceiver hal_rx_;  // after the context it was made on
  std::vector<std::thread> threads_;
  std::shared_ptr<DeviceCommManager> manager_;
  std::mutex mu_;
  std::vector<PortInfo> ports_;
  std::vector<Controller> controllers_;
};

common::system::SystemSettings settings(std::uint64_t timeout_ms) {
  auto s = common::system::SystemSettings::default_settings();
  s.settings.devices.timeout_ms = timeout_ms;
  if (!s.settings.serial.common) s.settings.serial.common.emplace();
  return s;
}

std::optional<std::uint8_t> added_id(const std::optional<GlobalEvent>& ev) {
  if (!ev) return std::nullopt;
  return ev->get<orv_events::events::messages::AddDeviceMessage>()->device_id;
}

// The instants (s) of the worker's log lines that hold every one of `parts`,
// from a capture whose lines start with the time ("%E.%f %v").
std::vector<double> sent_at(const orv_test::LogCapture& log, std::initializer_list<std::string_view> parts) {
  std::vector<double> out;
  for (const auto& line : log.lines()) {
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(std::stod(line));
  }
  return out;
}

std::vector<Seen> only(const std::vector<Seen>& seen, int command) {
  std::vector<Seen> out;
  for (const auto& s : seen)
    if (s.command == command) out.push_back(s);
  return out;
}

TEST(SerialLink, DiscoversPollsPacesAndComesBackAfterReplug) {
  auto s = settings(3000);
  s.settings.serial.common->transmit_interval_ms = 20;
  // Every send first clears what the port still holds for output: a frame the
  // controller has not read by the next send is gone, so on a loaded machine
  // it misses some. Sends are timed and counted where they are written.
  orv_test::LogCapture sends("orv_bg::comm::serial::worker", spdlog::level::debug, "%E.%f %v");
  Rig rig(s);
  rig.plug(0, 0xA1B2C3, 200);

  auto id = added_id(rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(10000)));
  ASSERT_TRUE(id);
  const std::string to_device = "device id " + std::to_string(*id) + ", command: ";
  const auto queued = [&](int command) {
    return sent_at(sends, {"sending from external queue: ", to_device + std::to_string(command) + ","});
  };
  ASSERT_TRUE(orv_test::eventually([&] { return !queued(7).empty(); }, std::chrono::seconds(30)));
  const auto assigned = queued(7);
  ASSERT_EQ(assigned.size(), 1u);
  std::optional<double> reset_at;  // the reset that opened the window
  for (double t : sent_at(sends, {"sending reset command"}))
    if (t < assigned[0]) reset_at = t;
  ASSERT_TRUE(reset_at);
  const double after = assigned[0] - *reset_at;
  EXPECT_GE(after, 0.99);
  EXPECT_LT(after, 1.5);

  const auto commands = [&] {
    auto at = sent_at(sends, {"sending: "});  // written at once, the queue being empty
    auto later = queued(1);
    at.insert(at.end(), later.begin(), later.end());
    std::sort(at.begin(), at.end());
    return at;
  };
  for (int i = 0; i < 4; ++i) rig.send_command(*id, 1);  // the controller never answers these
  ASSERT_TRUE(orv_test::eventually([&] { return commands().size() >= 4; }, std::chrono::seconds(30)));
  const auto at = commands();
  ASSERT_EQ(at.size(), 4u);
  // Without a reply in between, sends keep the 20 ms transmit interval.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 0.010) << i;  // unpaced would be 3 ms
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_GE(sent_at(sends, {"status request for device " + std::to_string(*id) + " "}).size(), 2u)
      << "status polled at the device's interval";

  // The controller answers the polls it reads; a poll it missed comes again.
  std::vector<int> replies;
  ASSERT_TRUE(orv_test::eventually(
      [&] {
        auto more = rig.hal_message_ids();
        replies.insert(replies.end(), more.begin(), more.end());
        return replies.size() >= 2;
      },
      milliseconds(6000)));
  EXPECT_TRUE(std::is_sorted(replies.begin(), replies.end())) << "replies reach the HAL in arrival order";

  // An emergency stop of a simulation user stays off the link; the lab's sends
  // three stop frames a transmit interval apart, to every device.
  rig.estop(common::types::user::UserId::user(3));
  rig.estop(common::types::user::UserId::lab());
  ASSERT_TRUE(orv_test::eventually([&] { return sent_at(sends, {"sending estop command"}).size() >= 3; },
                                   std::chrono::seconds(30)));
  std::this_thread::sleep_for(milliseconds(200));
  const auto estops = sent_at(sends, {"sending estop command"});
  ASSERT_EQ(estops.size(), 3u);
  for (std::size_t i = 1; i < estops.size(); ++i) EXPECT_GE(estops[i] - estops[i - 1], 0.010) << i;
  for (const auto& f : only(read_log(rig.log_path(0)), 10)) EXPECT_EQ(f.device, 255);

  rig.unplug_last();
  auto missing = rig.wait_event(GlobalEvent::Kind::MissingDevice, milliseconds(2000));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->get<GlobalEvent::MissingDeviceId>()->id, *id);

  rig.plug(1, 0xA1B2C3, 200);
  EXPECT_TRUE(added_id(rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(10000))));
}

// A controller with children gets its whole block when it announces, past
// the ids other controllers hold; the device HAL then fills it in place.
TEST(SerialLink, ParentControllerGetsItsWholeBlock) {
  Rig rig(settings(5000));
  rig.plug(0, 11, 200, "TEST", 2);
  ASSERT_EQ(added_id(rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(6000))), 2);
  rig.plug(1, 12, 200, "TFF_V1", 1, true);
  auto announced = rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(6000));
  ASSERT_EQ(added_id(announced), 3) << "1 .. 7 holds the test controller";
  auto lab = rig.lab();
  const auto parent_of = [&](std::uint8_t id) -> std::optional<std::uint8_t> {
    auto g = lab.get(id);
    if (!g) return 0;
    return (*g)->device->base().virtual_device_id;
  };
  for (std::uint8_t k = 4; k <= 9; ++k) EXPECT_EQ(parent_of(k), 3) << "reserved " << int(k);
  EXPECT_FALSE(lab.contains(10));
  // The controller answers under the id it was given.
  auto seen = rig.wait_log(
      1,
      [](auto& v) {
        for (const auto& s : v)
          if (s.command == 6 && s.device == 3) return true;
        return false;
      },
      milliseconds(6000));
  EXPECT_FALSE(only(seen, 7).empty());

  const auto& add = *announced->get<orv_events::events::messages::AddDeviceMessage>();
  auto placed = lab.add_device(add, orv_devices::create_device(add));
  ASSERT_TRUE(placed);
  ASSERT_EQ(*placed, 3);
  ASSERT_TRUE(lab.after_add_device(3, add));
  const char* kinds[] = {"peristaltic_pump",    "peristaltic_pump", "peristaltic_pump",
                         "pressure_transducer", "balance",          "pinch_valve"};
  for (std::uint8_t k = 4; k <= 9; ++k) {
    auto g = lab.get(k);
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)->device->tag_name(), kinds[k - 4]);
    EXPECT_EQ((*g)->device->base().virtual_device_id, 3);
  }
  ASSERT_TRUE(lab.before_delete_device(3));
  ASSERT_TRUE(lab.delete_device(3));
  EXPECT_EQ(lab.ids(), std::vector<std::uint8_t>{2}) << "deletion removes exactly the block";
}

std::size_t polls_of(const std::vector<Seen>& seen, int device) {
  std::size_t n = 0;
  for (const auto& s : seen) n += s.command == 6 && s.device == device;
  return n;
}

// Two controllers on one line, each given its id; true once both answered a
// poll. The announcements come in order, so the second id is the last
// controller's.
std::optional<std::pair<std::uint8_t, std::uint8_t>> discover_two(Rig& rig) {
  const auto a = added_id(rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(10000)));
  const auto b = added_id(rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(4000)));
  if (!a || !b) return std::nullopt;
  bool heard_a = false, heard_b = false;
  for (int i = 0; i < 300 && !(heard_a && heard_b); ++i) {
    for (const auto& [device, id] : rig.hal_replies()) {
      heard_a = heard_a || device == *a;
      heard_b = heard_b || device == *b;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (!heard_a || !heard_b) return std::nullopt;
  return std::pair{*a, *b};
}

// The second of two controllers on a shared line falls silent. It is reported
// missing once silent for the time-out, time inside discovery windows not
// counted, with rediscovery off, below, at and above the time-out; the
// controller that answers stays.
TEST(SerialLink, ASilentControllerIsReportedMissingWhateverTheRediscovery) {
  const std::optional<std::uint64_t> intervals[] = {std::nullopt, 1500, 2000, 3000};
  for (const auto& every : intervals) {
    const std::string label = every ? "rediscovery every " + std::to_string(*every) + " ms" : "no rediscovery";
    auto s = settings(2000);
    s.settings.serial.common->rediscovery_interval_ms = every;
    Rig rig(s);
    rig.plug_line(0, "21,22", 200);
    const auto ids = discover_two(rig);
    ASSERT_TRUE(ids) << label;
    rig.silence_last();
    const auto silent_from = Clock::now();
    const auto missing = rig.wait_event(GlobalEvent::Kind::MissingDevice, milliseconds(8000));
    ASSERT_TRUE(missing) << label;
    EXPECT_EQ(missing->get<GlobalEvent::MissingDeviceId>()->id, ids->second) << label;
    // Its last reply came at most one poll interval before it fell silent.
    EXPECT_GE(Clock::now() - silent_from, milliseconds(1800)) << label;
    EXPECT_FALSE(rig.wait_event(GlobalEvent::Kind::MissingDevice, milliseconds(3000))) << label;
    (void)rig.hal_replies();
    std::this_thread::sleep_for(milliseconds(500));
    const auto replies = rig.hal_replies();
    EXPECT_FALSE(replies.empty()) << label;
    for (const auto& [device, id] : replies) EXPECT_EQ(device, ids->first) << label;
  }
}

// A device deleted from the lab is not polled, its frames do not reach the
// device HAL and it is not reported missing, while the other controller of the
// line is served; after a reset of the lab's devices both are found again.
TEST(SerialLink, ADeletedDeviceIsLeftAloneUntilTheLabDevicesAreReset) {
  Rig rig(settings(2000));
  rig.plug_line(0, "31,32", 200);
  const auto ids = discover_two(rig);
  ASSERT_TRUE(ids);
  auto lab = rig.lab();
  ASSERT_TRUE(lab.before_delete_device(ids->second));
  ASSERT_TRUE(lab.delete_device(ids->second));
  std::this_thread::sleep_for(milliseconds(300));  // a poll already on the line is answered
  (void)rig.hal_replies();
  const auto before = read_log(rig.log_path(0));

  orv_test::LogCapture lines("orv_bg::comm::serial::worker", spdlog::level::err);
  EXPECT_FALSE(rig.wait_event(GlobalEvent::Kind::MissingDevice, milliseconds(3000))) << "past the time-out";
  const auto after = read_log(rig.log_path(0));
  EXPECT_EQ(polls_of(after, ids->second), polls_of(before, ids->second)) << "no longer polled";
  EXPECT_GE(polls_of(after, ids->first), polls_of(before, ids->first) + 5) << "the other still is";
  const auto replies = rig.hal_replies();
  EXPECT_FALSE(replies.empty());
  for (const auto& [device, id] : replies) EXPECT_EQ(device, ids->first);
  EXPECT_EQ(lines.text(), "");

  // A forced refresh empties the lab's list, then resets the links.
  lab.clear();
  rig.reset_lab_devices();
  EXPECT_TRUE(discover_two(rig)) << "both announce and are served again";
}

TEST(SerialLink, RoundTripsResendUntilAnsweredThenGiveUp) {
  auto s = settings(3000);
  s.settings.devices.round_trip = true;
  s.settings.devices.round_trip_attempts = 1;
  // The tries are timed and counted where they are written (a frame the
  // controller has not read by the next send is cleared).
  orv_test::LogCapture sends("orv_bg::comm::serial::worker", spdlog::level::debug, "%E.%f %v");
  Rig rig(s);
  rig.plug(0, 77, 1000);
  auto id = added_id(rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(10000)));
  ASSERT_TRUE(id);
  rig.wait_log(
      0, [](auto& v) { return !only(v, 7).empty(); }, milliseconds(6000));

  rig.send_command(*id, 300);  // echoed with its message id
  rig.send_command(*id, 1);    // never answered
  const std::string to_device = "device id " + std::to_string(*id) + ", command: 1, msg_id: ";
  const auto tries = [&] { return sent_at(sends, {"sending from external queue: ", to_device}); };
  ASSERT_TRUE(orv_test::eventually([&] { return tries().size() >= 3; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(only(read_log(rig.log_path(0)), 300).size(), 1u);
  const auto at = tries();
  ASSERT_EQ(at.size(), 3u) << "one send and attempts + 1 resends";
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 0.045) << i;  // 50 ms apart
  std::set<int> ids;
  for (const auto& line : sends.lines())
    if (auto at_id = line.find(to_device); at_id != std::string::npos)
      ids.insert(std::stoi(line.substr(at_id + to_device.size())));
  ASSERT_EQ(ids.size(), 1u) << "every try keeps its message id";
  EXPECT_NE(*ids.begin(), 0);
}

// Unsent commands of one device the lab was told of: one for each report,
// plus the ones it counts.
std::size_t reported(const std::vector<std::string>& texts, int device) {
  static const std::regex one(R"(device (\d+) command \d+ not sent: [a-z0-9 ]+?(?: \((\d+) more before it\))?)");
  static const std::regex more(R"(device (\d+): (\d+) more commands? not sent: [a-z0-9 ]+)");
  std::size_t n = 0;
  for (const auto& t : texts) {
    std::smatch m;
    if (std::regex_match(t, m, one) && std::stoi(m[1]) == device)
      n += 1 + (m[2].matched ? std::stoul(m[2]) : 0);
    else if (std::regex_match(t, m, more) && std::stoi(m[1]) == device)
      n += std::stoul(m[2]);
    else
      EXPECT_TRUE(std::regex_match(t, one) || std::regex_match(t, more)) << t;
  }
  return n;
}

std::size_t distinct_ids(const std::vector<Seen>& seen, int device, int command) {
  std::set<int> ids;
  for (const auto& s : seen)
    if (s.device == device && s.command == command) ids.insert(s.message_id);
  return ids.size();
}

// With round trips on, one silent controller holds the line's one pending
// frame for 7 writes: commands queued behind it age, and commands to it are
// never answered. Every command either reaches its controller or is reported.
TEST(SerialLink, ASilentControllerWithRoundTripsLosesNoCommandWithoutAReport) {
  auto s = settings(3000);
  s.settings.devices.round_trip = true;  // 5 resends
  Rig rig(s);
  rig.plug_line(0, "61,62", 200);
  const auto ids = discover_two(rig);
  ASSERT_TRUE(ids);
  const int live = ids->first, silent = ids->second;
  rig.silence_last();
  const auto before = read_log(rig.log_path(0));
  constexpr std::size_t kSent = 10;
  for (std::size_t i = 0; i < kSent; ++i) {
    rig.send_command(ids->first, 300);  // echoed
    rig.send_command(ids->second, 300);
    std::this_thread::sleep_for(milliseconds(30));
  }
  const auto delivered = [&] {
    return distinct_ids(read_log(rig.log_path(0)), live, 300) - distinct_ids(before, live, 300);
  };
  const auto texts = rig.lab_errors(milliseconds(12000), [&](const std::vector<std::string>& t) {
    return reported(t, silent) == kSent && reported(t, live) + delivered() == kSent;
  });
  EXPECT_EQ(reported(texts, silent), kSent);
  EXPECT_EQ(reported(texts, live) + delivered(), kSent);
  EXPECT_GT(delivered(), 0u);
  const auto gave_up = std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.starts_with("device " + std::to_string(silent) + " command ") &&
           t.find("not sent: no reply after 7 attempts") != std::string::npos;
  });
  EXPECT_GE(gave_up, 1) << "written 7 times, then given up";
}

// Corrupted frames on the line: both controllers are reported missing, and
// without a rediscovery interval they stay gone; commands sent to them after
// that are reported to the lab, and none reaches the line.
TEST(SerialLink, LineNoiseLeavesControllersGoneAndTheirCommandsReported) {
  Rig rig(settings(2000));
  rig.plug_line(0, "71,72", 200);
  const auto ids = discover_two(rig);
  ASSERT_TRUE(ids);
  rig.add_noise();
  ASSERT_TRUE(rig.wait_event(GlobalEvent::Kind::MissingDevice, milliseconds(8000)));
  ASSERT_TRUE(rig.wait_event(GlobalEvent::Kind::MissingDevice, milliseconds(8000)));
  EXPECT_FALSE(rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(2000))) << "they stay gone";
  const auto before = read_log(rig.log_path(0));
  constexpr std::size_t kSent = 4;
  for (std::size_t i = 0; i < kSent; ++i) {
    rig.send_command(ids->first, 300);
    rig.send_command(ids->second, 300);
  }
  const auto texts = rig.lab_errors(milliseconds(5000), [&](const std::vector<std::string>& t) {
    return reported(t, ids->first) == kSent && reported(t, ids->second) == kSent;
  });
  EXPECT_EQ(reported(texts, ids->first), kSent);
  EXPECT_EQ(reported(texts, ids->second), kSent);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "device " + std::to_string(ids->first) + " command 0 not sent: no such device");
  const auto after = read_log(rig.log_path(0));
  EXPECT_EQ(only(after, 300).size(), only(before, 300).size()) << "nothing reached the line";
}

// The frames the link wrote, in order, from its debug lines: 'A' an id
// assignment, 'P' a broadcast ping, 'C' a device command.
std::string writes(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.find("ping status...") != std::string::npos)
      out += 'P';
    else if (l.find("sending from external queue: ") != std::string::npos)
      out += l.find(", command: 7, ") != std::string::npos ? 'A' : 'C';
    else if (l.find("] sending: [") != std::string::npos)  // a device command written at once
      out += 'C';
  }
  return out;
}

// Read off the link's writes, not the controller's log: on this bus frames go
// out a few ticks apart.
TEST(SerialLink, UnsharedBusDoesNotHoldQueuedFramesUntilTheNextPing) {
  auto s = settings(5000);
  s.settings.serial.common->shared_bus = false;
  orv_test::LogCapture lines("orv_bg::comm::serial::worker", spdlog::level::debug);
  Rig rig(s);
  rig.plug(0, 5, 1000);
  auto id = added_id(rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(10000)));
  ASSERT_TRUE(id);
  // Still inside the discovery window (and fresh when it closes): both queue
  // behind the id assignment.
  std::this_thread::sleep_for(milliseconds(400));
  rig.send_command(*id, 1);
  rig.send_command(*id, 1);
  std::string w;
  // Only a hang reaches the deadline: a command held back goes out after the next ping, 2 s on.
  const auto deadline = Clock::now() + milliseconds(8000);
  do {
    w = writes(lines.lines());
    if (std::count(w.begin(), w.end(), 'C') >= 2) break;
    std::this_thread::sleep_for(milliseconds(20));
  } while (Clock::now() < deadline);
  ASSERT_EQ(std::count(w.begin(), w.end(), 'C'), 2) << w;
  const auto upto = w.substr(0, w.rfind('C'));
  EXPECT_EQ(std::count(upto.begin(), upto.end(), 'A'), 1) << w;
  EXPECT_EQ(upto.front(), 'A') << w;
  EXPECT_EQ(std::count(upto.begin(), upto.end(), 'P'), 1) << w << ": the first ping, after the window";
}

// Frames written while the controller reads nothing all reach it once it
// reads again: a send never discards what earlier sends left on the line.
TEST(SerialLink, FramesTheControllerHasNotReadYetAreKept) {
  auto s = settings(5000);
  s.settings.serial.common->shared_bus = false;
  orv_test::LogCapture lines("orv_bg::comm::serial::worker", spdlog::level::debug);
  Rig rig(s);
  rig.plug(0, 6, 1000);
  auto id = added_id(rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(10000)));
  ASSERT_TRUE(id);
  // Past the discovery window the external queue is empty: each command is written at once.
  std::this_thread::sleep_for(milliseconds(1300));
  const auto before = only(read_log(rig.log_path(0)), 300).size();
  const auto written = [&lines] {
    const auto w = writes(lines.lines());
    return std::count(w.begin(), w.end(), 'C');
  };
  const auto written_before = written();
  constexpr int kSent = 5;
  rig.pause_last(true);
  for (int i = 0; i < kSent; ++i) rig.send_command(*id, 300);
  const auto deadline = Clock::now() + milliseconds(5000);  // only a hang reaches it
  while (written() < written_before + kSent && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  rig.pause_last(false);
  ASSERT_EQ(written(), written_before + kSent);
  const auto seen = rig.wait_log(
      0, [&](const std::vector<Seen>& v) { return only(v, 300).size() >= before + kSent; }, milliseconds(5000));
  EXPECT_EQ(only(seen, 300).size(), before + kSent);
}

TEST(SerialLink, RateOutsideTheFixedTableIsSetThroughTheSystem) {
  auto s = settings(3000);
  s.settings.serial.common->baud_rate = 250000;
  Rig rig(s);
  rig.plug(0, 9, 200);
  EXPECT_TRUE(added_id(rig.wait_event(GlobalEvent::Kind::AddDevice, milliseconds(10000))));
}

TEST(SerialManager, AcceptsOnlyControllerPorts) {
  struct Case {
    PortInfo port;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"/dev/ttyACM0", PortInfo::Type::Usb, {0x16C0, 1, {}, {}, {}}}, true},
      {{"/dev/tty.usbmodem14201", PortInfo::Type::Usb, {0x16C0, 1, {}, {}, {}}}, false},
      {{"/dev/ttyACM0", PortInfo::Type::Usb, {0x2341, 1, {}, {}, {}}}, false},
      {{"/dev/ttyS0", PortInfo::Type::Unknown, {0x16C0, 1, {}, {}, {}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(might_be_device(c.port), c.want) << c.port.debug();

  PortInfo a{"/dev/ttyACM0", PortInfo::Type::Usb, {0x16C0, 1, std::string("x"), {}, {}}};
  PortInfo b = a;
  b.usb.serial_number.reset();
  EXPECT_FALSE(a == b) << "an absent text equals only an absent text";
  PortInfo u1{"/dev/serial0", PortInfo::Type::Unknown, {1, 2, {}, {}, {}}},
      u2{"/dev/serial0", PortInfo::Type::Unknown, {}};
  EXPECT_TRUE(u1 == u2);
}

}  // namespace
TEST(SerialManager, EnvironmentNamesPortsWhileTheyExist) {
  auto dir = std::filesystem::temp_directory_path() / ("orv_ports_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto present = (dir / "pty").string();
  std::ofstream(present).put('x');
  auto missing = (dir / "gone").string();
  ::setenv("ORV_SERIAL_PORTS", (present + "::" + missing).c_str(), 1);
  auto listed = default_port_lister()();
  ::unsetenv("ORV_SERIAL_PORTS");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].port_name, present);
  EXPECT_TRUE(might_be_device((*listed)[0]));
}

}  // namespace orv_bg::comm::serial::link_test
