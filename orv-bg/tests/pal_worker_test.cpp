// The peripheral-layer worker over the mocked board.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/system/pal_messages.hpp"
#include "common/system/system_settings.hpp"
#include "orv_protocol/command/types/pump_peristaltic.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "orv_bg/pal/worker.hpp"
#include "orv_test/temp_dir.hpp"

namespace pal_worker_test {

using orv_test::slurp;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv_bg::pal::PalWorker;
using orv_events::events::GlobalEvent;
using UserId = common::types::user::UserId;
using Handled = PalWorker::Handled;
namespace msg = orv_events::events::messages;

// Restores the working directory when the test ends.
struct InDir {
  // Taken by the member initialiser, before the constructor body changes the directory.
  fs::path before = fs::current_path();
  // SystemSettings::read() takes no path, so the tests that use it depend on the working
  // directory, which belongs to the whole process. Declare this after the temporary directory, so
  // that the directory is left before it goes away.
  explicit InDir(const fs::path& p) { fs::current_path(p); }
  ~InDir() {
    // The error_code form keeps a failed change from throwing out of a destructor.
    std::error_code ec;
    fs::current_path(before, ec);
  }
};

using Root = orv_test::TempDir;

// Settings with one peripheral device, keyed mio1 and named PUMP_A. The peripheral section and its
// device map are optionals, so each is emplaced before it is filled.
common::system::SystemSettings with_pump(const fs::path& root) {
  auto s = common::system::SystemSettings::default_settings();
  s.root = root.string();
  s.pal.emplace();
  // A short tick, so a test can see several status batches in well under a second.
  s.pal->status_interval_ms = 20;
  s.pal->devices.emplace();
  (*s.pal->devices)["mio1"] = common::system::pal::PalDevice{"PUMP_A", std::nullopt, std::nullopt, std::nullopt};
  return s;
}

// Continuous, clockwise, 10 mL/min on the first channel.
orv_protocol::data::Data start_frame(std::uint8_t id) {
  const std::vector<std::uint8_t> payload{0x03, 0x02, 0x01, 0x03, 0x01, 0x03, 0x01,
                                          0x03, 0x20, 0x41, 0x01, 0x01, 0x01, 0x00};
  // from_slice() yields the payload alone; the second call wraps it into a frame addressed to id.
  // value() throws if that fails, which ends the test at once.
  return std::move(*orv_protocol::data::Data::from_slice(payload)).to_v1_protocol(id, 256).value();
}

GlobalEvent pal_frame(std::uint8_t id) {
  return GlobalEvent::send_interface_data(common::interface::InterfaceMessage(
      std::in_place_type<common::interface::ProtocolCommandMessage>, id, start_frame(id)));
}

TEST(PalWorker, EveryUsersStopAndTheLabsOwnFramesReachTheBoard) {
  Root root;
  orv_app_lib::state::AppState state(64, with_pump(root.path));
  PalWorker worker(state);
  auto pal = rpi_hal::OrvPal::create().value();
  ASSERT_TRUE(worker.init(pal));
  ASSERT_EQ(pal.devices.mio_devices.size(), 1u);
  // Copied, because the reset at the end removes this entry from the layer's map.
  const auto id = pal.devices.mio_devices.begin()->first;
  EXPECT_TRUE(state.get_device_list(UserId::lab()).contains(id)) << "layer and lab share the id";
  // A reference into the board, so it shows what each handled event left pending.
  auto& channel = pal.peripherals.mio.at(rpi_hal::periphs::mio::MioIndex::One);

  struct Case {
    GlobalEvent event;
    Handled handled;
    bool running_after;
  };
  // The rows share one board and build on each other. A start frame comes before each stop, so
  // there is a run to stop, and the ignored events come while the pump runs, to show that they
  // leave it running.
  const std::vector<Case> cases{
      {pal_frame(id), Handled::Commanded, true},
      // The shared guest's simulation stop, and any other account's.
      {msg::EstopMessage{UserId::user(2), std::nullopt}, Handled::Estopped, false},
      {pal_frame(id), Handled::Commanded, true},
      {msg::EstopMessage{UserId::user(7), std::nullopt}, Handled::Estopped, false},
      {pal_frame(id), Handled::Commanded, true},
      {GlobalEvent::send_interface_data(
           common::interface::InterfaceMessage(std::in_place_type<common::interface::SerialMessage>)),
       Handled::Ignored, true},
      {GlobalEvent::restart(), Handled::Ignored, true},
      {msg::EstopMessage{UserId::lab(), std::nullopt}, Handled::Estopped, false},
      {GlobalEvent::shutdown(), Handled::Shutdown, false},
  };
  for (const auto& c : cases) {
    auto r = worker.handle(pal, c.event);
    ASSERT_TRUE(r) << c.event.debug();
    EXPECT_EQ(*r, c.handled) << c.event.debug();
    EXPECT_EQ(channel.status.set_run_pending.has_value(), c.running_after) << c.event.debug();
  }

  // A reset creates the devices again under fresh lab ids; the layer keeps
  // no device under the old one.
  auto reset = worker.handle(pal, GlobalEvent::reset_lab_devices());
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, Handled::Reset);
  // The lab list still has the old entry beside the new one, 1 + 1 = 2, while the layer's own map
  // holds just the new one.
  EXPECT_EQ(state.get_device_list(UserId::lab()).size(), 2u);
  ASSERT_EQ(pal.devices.mio_devices.size(), 1u);
  EXPECT_NE(pal.devices.mio_devices.begin()->first, id);
  EXPECT_TRUE(pal.devices.uart_devices.empty());
}

// A start or reset that cannot create a device leaves none of its lab
// devices or placeholders behind.
TEST(PalWorker, AFailedPassTakesBackItsLabDevices) {
  Root root;
  auto settings = with_pump(root.path);
  (*settings.pal->devices)["uart4"] = common::system::pal::PalDevice{
      "RS485 PUMP", std::string("pp6"),
      nlohmann::json::parse(R"({"mode": {"Rs485": {"after_transmit_delay": {"secs": 0, "nanos": 1000}}}})"),
      std::nullopt};
  orv_app_lib::state::AppState state(64, settings);
  // A live view of the lab's devices: taken before the next device is added, it still shows that
  // device as id 1 later.
  auto lab = state.get_device_list(UserId::lab());
  // A device the worker did not make. It has to survive the clean-up, so the ids go back to {1}
  // and not to an empty list.
  ASSERT_TRUE(state.setup(UserId::lab()).add_sim_device("pinch_valve", UserId::lab(), false));
  PalWorker worker(state);
  auto pal = rpi_hal::OrvPal::create().value();
  auto r = worker.init(pal);
  // The RS485 setting of the second device is refused, and that fails the whole start, the pump
  // included.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("RS485 capable"), std::string::npos) << r.error();
  EXPECT_EQ(lab.ids(), std::vector<std::uint8_t>{1}) << "only the device that was there before";

  // The reset runs into the same setting and must clean up in the same way.
  auto reset = worker.handle(pal, GlobalEvent::reset_lab_devices());
  ASSERT_FALSE(reset);
  EXPECT_EQ(lab.ids(), std::vector<std::uint8_t>{1});

  // The worker ends with the launch error and nothing of its pass stays.
  orv_test::Runtime rt(2);
  auto hal_tx = orv_bg::comm::make_event_channel(rt.io().get_executor(), 16);
  auto done = boost::asio::co_spawn(rt.io(), worker.run(state.channels().sender, hal_tx), boost::asio::use_future);
  // The bounded wait turns a worker that hangs into a failed check; get() alone would block.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // run() gives its outcome as the result of the coroutine, so false here is the launch error.
  EXPECT_FALSE(done.get());
  EXPECT_EQ(lab.ids(), std::vector<std::uint8_t>{1});
}

TEST(PalWorker, RunsTheBoardUntilShutdown) {
  Root root;
  orv_test::Runtime rt(3);
  orv_app_lib::state::AppState state(4096, with_pump(root.path));
  auto channels = state.channels();
  auto hal_tx = orv_bg::comm::make_event_channel(rt.io().get_executor(), 1024);
  PalWorker worker(state);
  auto done = boost::asio::co_spawn(rt.io(), worker.run(channels.sender, hal_tx), boost::asio::use_future);

  // Status frames reach the device HAL channel on every status tick.
  std::size_t batches = 0, frames = 0;
  ASSERT_TRUE(orv_test::eventually([&] {
    while (auto ev = orv_bg::comm::try_take(*hal_tx)) {
      ++batches;
      frames += ev->get<GlobalEvent::InterfaceData>()->messages.size();
    }
    // Batches and frames are counted apart, as three batches alone would not show that a frame was
    // in them.
    return batches >= 3 && frames > 0;
  }));
  EXPECT_EQ(state.get_device_list(UserId::lab()).size(), 1u);
  // Sent on the same channel the worker was given at its start.
  ASSERT_TRUE(channels.send(GlobalEvent::shutdown()));
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(done.get());

  // Nothing configured: the worker ends at once.
  auto plain = common::system::SystemSettings::default_settings();
  plain.root = root.path.string();
  orv_app_lib::state::AppState empty(64, plain);
  PalWorker idle(empty);
  // No shutdown is sent here; the end has to come from the empty configuration.
  auto ended = boost::asio::co_spawn(rt.io(), idle.run(empty.channels().sender, hal_tx), boost::asio::use_future);
  ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

// The board's settle wait is a timer: a runtime of one thread serves other
// work meanwhile, and a runtime that stops during the wait ends the worker.
TEST(PalWorker, SettleWaitLeavesTheRuntimeThreadFree) {
  Root root;
  orv_app_lib::state::AppState state(4096, with_pump(root.path));
  auto channels = state.channels();
  // Bound to the system executor, because this channel outlives each of the runtimes created
  // below.
  auto hal_tx = orv_bg::comm::make_event_channel(boost::asio::system_executor(), 1024);
  PalWorker worker(state);
  {
    orv_test::Runtime rt(1);
    // On the single thread, the task posted next can run only once this coroutine has given the
    // thread back.
    auto done = boost::asio::co_spawn(rt.io(), worker.run(channels.sender, hal_tx), boost::asio::use_future);
    // Runs at the worker's first wait: the layer's devices are not made yet.
    auto during = boost::asio::post(
        rt.io(), boost::asio::use_future([&] { return state.get_device_list(UserId::lab()).size(); }));
    ASSERT_EQ(during.wait_for(3s), std::future_status::ready);
    // With a blocking wait the thread would not have been free before the pump was made, and this
    // would read 1.
    EXPECT_EQ(during.get(), 0u);
    ASSERT_TRUE(orv_test::eventually([&] { return state.get_device_list(UserId::lab()).size() == 1u; }));
    ASSERT_TRUE(channels.send(GlobalEvent::shutdown()));
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
  // Each runtime is torn down about 0, 20 or 40 ms after the start, with no shutdown sent. The
  // same worker is used each time, so run() must be able to start afresh after being cut off.
  for (int i = 0; i < 3; ++i) {
    orv_test::Runtime rt(1);
    boost::asio::co_spawn(rt.io(), worker.run(channels.sender, hal_tx), boost::asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
  }
}

TEST(PalWorker, ChangedConfigurationIsWrittenBackToTheSettingsFile) {
  Root root;
  auto settings = with_pump(root.path);
  // A marker in another section, to show that writing back the pump does not drop or reset it.
  settings.servers.tcp.port = 59321;
  // The file has to exist first, since the write-back starts from what is on disk.
  ASSERT_TRUE(settings.write());
  InDir in_root(root.path);

  orv_app_lib::state::AppState state(64, settings);
  PalWorker worker(state);
  auto message = common::system::pal::to_create_device_message(
      {std::string("mio1"), common::system::pal::PalDevice{"RENAMED", std::nullopt, std::nullopt, std::nullopt}});
  ASSERT_TRUE(message);
  ASSERT_TRUE(worker.write_settings(*message));
  auto read = common::system::SystemSettings::read();
  ASSERT_TRUE(read.pal && read.pal->devices);
  EXPECT_EQ(read.pal->devices->at("mio1").name, "RENAMED");
  EXPECT_EQ(read.servers.tcp.port, 59321) << "other sections written back as read";
  EXPECT_EQ(state.settings()->pal->devices->at("mio1").name, "RENAMED") << "and held";

  // Edited meanwhile to have no peripheral section: nothing is written.
  read.pal.reset();
  ASSERT_TRUE(read.write());
  // Kept as whole text, so a rewrite that alters the file in any way shows.
  const auto before = slurp(root.path / "settings.toml");
  auto other = *message;
  other.name = "OTHER";
  // Still reports success: a skipped write is not an error.
  ASSERT_TRUE(worker.write_settings(other));
  EXPECT_EQ(slurp(root.path / "settings.toml"), before);
  EXPECT_EQ(state.settings()->pal->devices->at("mio1").name, "RENAMED");
}

// Builds a single calibration command. Point 0 is the low point and 1 the high one; the test below
// sends step 0 without a rate and then step 1 with it.
GlobalEvent calibration(std::uint8_t id, std::uint8_t point, std::uint8_t step, std::optional<float> ml_min) {
  namespace mf = orv_protocol::command::types::pump::peristaltic::masterflex;
  auto payload = orv_protocol::encode_payload(
      mf::set_calibration::Commands{{mf::set_calibration::Command{point, step, ml_min}}});
  return GlobalEvent::send_interface_data(common::interface::InterfaceMessage(
      std::in_place_type<common::interface::ProtocolCommandMessage>, id,
      std::move(*payload).to_v1_protocol(id, mf::set_calibration::kCommandId).value()));
}

// On the mocked board the read-back is 0. A low point measured there is
// written and held, so a reset re-creates the pump with it and the lab's
// pump shows it; a high point at the same reading is then refused, and
// nothing is written or changed.
TEST(PalWorker, ACalibrationSurvivesAResetAndADegenerateOneIsRefused) {
  Root root;
  const auto settings = with_pump(root.path);
  ASSERT_TRUE(settings.write());
  InDir in_root(root.path);
  orv_app_lib::state::AppState state(64, settings);
  PalWorker worker(state);
  auto pal = rpi_hal::OrvPal::create().value();
  ASSERT_TRUE(worker.init(pal));
  // Collects the warnings of this one logger; empty text later means that no calibration was
  // refused.
  orv_test::LogCapture lines("rpi_hal::interface::device::mio", spdlog::level::warn);
  const auto calibrate = [&](std::uint8_t id, std::uint8_t point, float ml_min) {
    ASSERT_TRUE(worker.handle(pal, calibration(id, point, 0, std::nullopt)));
    ASSERT_TRUE(worker.handle(pal, calibration(id, point, 1, ml_min)));
  };
  // -1 marks a missing value. 0 would not do, because it is the true reading on the mocked board.
  const auto low_point = [](const std::optional<nlohmann::json>& config) {
    return config
               ? std::pair(config->value("rx_adc_read_value_low", -1.0), config->value("rx_adc_ml_min_value_low", -1.0))
               : std::pair(-1.0, -1.0);
  };
  // The test keeps its own time and moves it forward by hand, so no sleep is needed before the
  // next status round.
  auto t = std::chrono::steady_clock::now();
  (void)pal.generate_status_messages(t);  // the replies of the creation

  const auto id = pal.devices.mio_devices.begin()->first;
  calibrate(id, 0, 10.0f);
  EXPECT_EQ(lines.text(), "");
  EXPECT_EQ(low_point(common::system::SystemSettings::read().pal->devices->at("mio1").config), std::pair(0.0, 10.0));
  EXPECT_EQ(low_point(state.settings()->pal->devices->at("mio1").config), std::pair(0.0, 10.0));
  // The layer's set-config reply carries the points to the lab's pump.
  auto frames = pal.generate_status_messages(t += 200ms);
  ASSERT_TRUE(frames);
  auto lab = state.get_device_list(UserId::lab());
  // Hands the layer's frames to the lab's devices directly, as no server runs in this test to
  // deliver them.
  for (auto& [frame, to] : *frames) {
    auto entry = lab.get_mut(to);
    ASSERT_TRUE(entry);
    ASSERT_TRUE((*entry)->device->update(
        common::interface::InterfaceMessage(std::in_place_type<common::interface::ProtocolCommandMessage>, to, frame)));
  }
  const auto shown = (*lab.get(id))->device->fields_json();
  ASSERT_TRUE(shown);
  const nlohmann::json::json_pointer first("/config/config/config/data/0");
  ASSERT_TRUE(shown->contains(first)) << shown->dump();
  EXPECT_EQ(low_point(shown->at(first)), std::pair(0.0, 10.0)) << shown->dump();

  ASSERT_TRUE(worker.handle(pal, GlobalEvent::reset_lab_devices()));
  ASSERT_EQ(pal.devices.mio_devices.size(), 1u);
  // These are references into the map. They stay valid through the second calibration, which
  // removes no device; another reset would leave them dangling.
  const auto& [again, pump] = *pal.devices.mio_devices.begin();
  EXPECT_EQ(pump.device.config.rx_adc_read_value_low, 0.0f) << "re-created with the written point";
  EXPECT_EQ(pump.device.config.rx_adc_ml_min_value_low, 10.0f);

  const auto file = slurp(root.path / "settings.toml");
  const auto before = pump.device.config;
  // The low and high readings are both 0 here, so the two points give no slope to convert by.
  // handle() still succeeds; the refusal shows as a warning.
  calibrate(again, 1, 148.5f);
  EXPECT_EQ(lines.text(), "warning MioDevice " + std::to_string(again) +
                              ": calibration for the high point refused: equal readings\n");
  EXPECT_EQ(slurp(root.path / "settings.toml"), file);
  // Looked up again and compared with the copy made before, so a partly applied point would show.
  EXPECT_EQ(pal.devices.mio_devices.at(again).device.config, before);
}

}  // namespace

}  // namespace pal_worker_test
