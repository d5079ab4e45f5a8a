#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json/json.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "orv_app_lib/state/activate.hpp"
#include "orv_bg/device_hal/hal.hpp"
#include "orv_devices/devices.hpp"
#include "orv_protocol/codec.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "orv_protocol/protocol/v1.hpp"
#include "orv_types/device/device.hpp"

namespace hal_test {

namespace {

using namespace std::chrono_literals;
using common::device::kinds::DeviceMapping;
using common::device::kinds::Type;
using orv_events::events::GlobalEvent;
using orv_events::events::SocketAddress;
using orv_test::eventually;
namespace msg = orv_events::events::messages;
using UserId = common::types::user::UserId;

struct Hal : ::testing::Test {
  Hal() {
    orv_devices::register_types();
    orv_bg::device_hal::Hooks hooks;
    hooks.tcp = {{orv_events::request::Request::GetSetup,
                  [this](orv_app_lib::handlers::HandlerMessage m) -> orv_app_lib::handlers::HandlerResult {
                    if (!channels.sender.has_room()) ++served_without_room_;
                    std::lock_guard lock(m_);
                    order_.push_back(m.request.payload.get<int>());
                    return orv_app_lib::handlers::HandlerResponse{};
                  }}};
    hooks.check = nullptr;
    hooks.missing_lab_device = nullptr;
    const auto before = channels.sender.receiver_count();
    hal_ = std::make_shared<orv_bg::device_hal::DeviceHal>(state, std::move(hooks));
    // The loop's receiver exists once the loop is created, before it runs.
    EXPECT_EQ(channels.sender.receiver_count(), before + 1);
    auto ch = orv_bg::comm::make_event_channel(rt.io().get_executor(), orv_bg::device_hal::kHalChannelCapacity);
    hal_tx_.emplace(ch);
    done_ = boost::asio::co_spawn(rt.io(), hal_->run(channels.sender, ch, ch), boost::asio::use_future);
  }
  ~Hal() override {
    (void)channels.send(GlobalEvent::shutdown());
    hal_tx_.reset();
    done_.wait_for(5s);
  }
  void send(GlobalEvent e) { ASSERT_TRUE(channels.send(std::move(e))); }
  msg::AddDeviceMessage add(UserId user, Type kind) {
    msg::AddDeviceMessage m;
    m.user_id = user;
    m.mapping = DeviceMapping{kind, 1, 0};
    return m;
  }
  // A recording pH probe of the lab at `id`, reached over a serial link.
  void add_lab_probe(std::uint8_t id) {
    msg::AddDeviceMessage m = add(UserId::lab(), Type::PhProbe);
    m.device_id = id;
    m.interface = common::interface::Interface::Serial;
    m.defaults.record = true;
    ASSERT_TRUE(state.setup(UserId::lab()).add_device(m));
  }
  // A pH status frame for lab device `id` as a serial link hands it over.
  static GlobalEvent probe_frame(std::uint8_t id, float value) {
    orv_protocol::command::ph::status::Commands st{{{value}}};
    common::interface::SerialMessage frame;
    frame.message.user_id = UserId::lab();
    frame.message.device_id = id;
    frame.message.data = *std::move(*orv_protocol::encode_payload(st)).to_v1_protocol(id, 6);
    return GlobalEvent::handle_interface_data({common::interface::InterfaceMessage(frame)});
  }

  orv_test::Runtime rt{3};
  orv_app_lib::state::AppState state{4096};
  orv_events::events::GlobalChannels channels = state.channels();
  std::shared_ptr<orv_bg::device_hal::DeviceHal> hal_;
  std::optional<orv_bg::device_hal::HalSender> hal_tx_;
  std::future<void> done_;
  std::mutex m_;
  std::vector<int> order_;
  std::atomic<int> served_without_room_{0};
};

TEST_F(Hal, DeviceLifecycleEvents) {
  const auto u = UserId::user(5);
  send(add(u, Type::Unknown));
  send(add(u, Type::PinchValve));
  send(add(u, Type::PinchValve));
  ASSERT_TRUE(eventually([&] { return state.get_device_list(u).size() == 2; }));
  send(msg::DeleteDeviceMessage{u, state.get_device_list(u).ids().front()});
  send(msg::DeleteDeviceMessage{u, 200});
  ASSERT_TRUE(eventually([&] { return state.get_device_list(u).size() == 1; }));
  EXPECT_EQ(state.get_device_list(UserId::lab()).size(), 0u);
}

TEST_F(Hal, RecordedValuesKeepTheirOrder) {
  const auto u = UserId::user(6);
  for (double v : {2.5, 3.0}) {
    msg::DeviceRecordableUpdatedMessage m;
    m.user_id = u;
    m.device_id = 4;
    m.data.emplace_back(4, common::json::Json::object({{"flow", common::json::Json::array({100, v})}}));
    send(std::move(m));
  }
  msg::UserRecordableUpdatedMessage p;
  p.user_id = u;
  p.data.resize(1);
  p.data[0].n = "done";
  p.data[0].v = true;
  send(std::move(p));
  ASSERT_TRUE(eventually([&] { return state.get_stored_user_params(u).read()->count("done") == 1; }));
  EXPECT_EQ(state.get_stored_device_params(u).read()->at(4).at("flow").at(100), common::json::Json(3.0));
}

TEST_F(Hal, RequestsOfOneClientAreServedInArrivalOrder) {
  const SocketAddress a{.bytes = {127, 0, 0, 1}, .port = 50001};
  for (int i = 0; i < 300; ++i)
    send(msg::RxTcpSocketMessage{a, UserId::user(1), "[\"get_setup\"," + std::to_string(i) + "]"});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m_);
    return order_.size() == 300;
  }));
  std::lock_guard lock(m_);
  EXPECT_TRUE(std::is_sorted(order_.begin(), order_.end()));
}

// A request is served, and its answer put on the bus, only while the bus has
// room: a receiver that serves the bus and stands three quarters of a ring
// behind (its thread not scheduled, say) misses none of the answers, and
// once it reads on every request is answered, in order.
TEST_F(Hal, AnswersWaitForRoomOnTheBus) {
  auto behind = channels.sender.subscribe();
  behind.pace_publishers(true);
  const SocketAddress a{.bytes = {127, 0, 0, 1}, .port = 50002};
  const SocketAddress nobody{.bytes = {127, 0, 0, 1}, .port = 50003};
  constexpr int kRing = 4096, kRequests = 600;
  for (int i = 0; i < kRing * 3 / 4; ++i)
    send(msg::TxTcpSocketMessage{nobody, UserId::user(1), std::nullopt, "filler"});
  for (int i = 0; i < kRequests; ++i)
    send(msg::RxTcpSocketMessage{a, UserId::user(1), "[\"get_setup\"," + std::to_string(i) + "]"});
  // Read by the loop once it has taken what came after the requests.
  send(add(UserId::user(2), Type::PinchValve));
  ASSERT_TRUE(eventually([&] { return state.get_device_list(UserId::user(2)).size() == 1; }));

  int acks = 0, lagged = 0;
  while (acks < kRequests) {
    auto r = behind.recv_for(30s);  // only a hang reaches it
    if (r.status == orv_events::broadcast::RecvStatus::Lagged) {
      ++lagged;
      continue;
    }
    if (r.status != orv_events::broadcast::RecvStatus::Ok) break;
    if (const auto* tx = r.value->get<msg::TxTcpSocketMessage>(); tx && tx->client_address == a) ++acks;
  }
  EXPECT_EQ(lagged, 0);
  EXPECT_EQ(acks, kRequests);
  EXPECT_EQ(served_without_room_.load(), 0);
  std::lock_guard lock(m_);
  EXPECT_EQ(order_.size(), std::size_t(kRequests));
  EXPECT_TRUE(std::is_sorted(order_.begin(), order_.end()));
}

TEST_F(Hal, FramesOfOneLinkReachTheModelInArrivalOrder) {
  add_lab_probe(4);
  auto listener = state.channels();
  constexpr int kFrames = 300;
  for (int i = 1; i <= kFrames; ++i)
    ASSERT_TRUE((*hal_tx_)->try_send(boost::system::error_code{}, probe_frame(4, static_cast<float>(i))));
  // The recorded values come out in the order the frames went in.
  std::vector<double> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto r = listener.receiver.try_recv(); r.status == orv_events::broadcast::RecvStatus::Ok;
         r = listener.receiver.try_recv())
      if (const auto* rec = r.value->get<msg::DeviceRecordableUpdatedMessage>())
        for (const auto& [channel, entry] : rec->data) {
          const auto fields = entry.to_json();
          for (const auto& [name, sample] : fields.items())
            if (sample.is_array() && sample.size() == 2 && sample[1].is_number())
              seen.push_back(sample[1].get<double>());
        }
    return seen.size() >= kFrames;
  })) << seen.size();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), static_cast<double>(kFrames));
}

// A status its device cannot decode (here one without its record) is logged
// with the device's id.
TEST_F(Hal, AFrameItsDeviceCannotDecodeIsLoggedWithItsId) {
  orv_test::LogCapture log("orv_bg::device_hal", spdlog::level::err);
  add_lab_probe(4);
  common::interface::SerialMessage frame;
  frame.message.user_id = UserId::lab();
  frame.message.device_id = 4;
  frame.message.data =
      *std::move(*orv_protocol::encode_payload(orv_protocol::protocol::v1::Empty{})).to_v1_protocol(4, 6);
  ASSERT_TRUE((*hal_tx_)->try_send(boost::system::error_code{},
                                   GlobalEvent::handle_interface_data({common::interface::InterfaceMessage(frame)})));
  EXPECT_TRUE(eventually([&] { return log.text().find("error device 4: ") != std::string::npos; }, 5000ms))
      << log.text();
}

// A link flooding frames for a device that is not there: ten lines a
// second and a count of the rest, every frame accounted for; a device that
// is there still has its frames decoded.
TEST_F(Hal, FramesForAnUnknownDeviceAreLoggedWithinBounds) {
  orv_test::LogCapture log("orv_bg::device_hal", spdlog::level::err);
  add_lab_probe(4);
  auto listener = state.channels();
  auto push = [&](GlobalEvent e) {
    for (int i = 0; i < 5000; ++i) {
      if ((*hal_tx_)->try_send(boost::system::error_code{}, e)) return true;
      if (!(*hal_tx_)->is_open()) return false;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  const auto start = std::chrono::steady_clock::now();
  constexpr int kFlood = 3000;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(push(probe_frame(77, 1.0f)));
  ASSERT_TRUE(push(probe_frame(4, 42.0f)));
  bool decoded = false;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto r = listener.receiver.try_recv(); r.status == orv_events::broadcast::RecvStatus::Ok;
             r = listener.receiver.try_recv())
          if (const auto* rec = r.value->get<msg::DeviceRecordableUpdatedMessage>())
            for (const auto& [id, values] : rec->data)
              if (id == 4 && values.to_json().dump().find("42") != std::string::npos) decoded = true;
        return decoded;
      },
      5000ms));

  // Every frame is a line or in a count; a count is said with the next line
  // at least a second after the last count.
  const std::regex left_out("error ([0-9]+) similar lines from serial devices left out");
  auto accounted = [&] {
    const auto text = log.text();
    std::size_t n = 0;
    for (auto p = text.find("DeviceHal: invalid InterfaceMessage: "); p != std::string::npos;
         p = text.find("DeviceHal: invalid InterfaceMessage: ", p + 1))
      ++n;
    std::size_t said = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), left_out), end; it != end; ++it)
      said += std::stoul((*it)[1].str());
    return std::pair(n, said);
  };
  int extra = 0;
  do {
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(push(probe_frame(77, 1.0f)));
    ++extra;
  } while (!eventually(
               [&] {
                 auto [n, said] = accounted();
                 return n + said == static_cast<std::size_t>(kFlood + extra);
               },
               500ms) &&
           extra < 8);
  const auto [lines, said] = accounted();
  EXPECT_EQ(lines + said, static_cast<std::size_t>(kFlood + extra));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(lines, static_cast<std::size_t>(10 * (seconds + 2))) << seconds << " s";
}

TEST_F(Hal, EstopDisablesTheUsersControllers) {
  const auto u = UserId::user(9);
  orv_types::pid::Controller c;
  c.pid.enabled = true;
  state.get_pid_controller_list(u).insert(1, c);
  state.get_pid_controller_list(UserId::lab()).insert(1, c);
  send(msg::EstopMessage{u, std::nullopt});
  ASSERT_TRUE(eventually([&] { return !(*state.get_pid_controller_list(u).get(1))->pid.enabled; }));
  EXPECT_TRUE((*state.get_pid_controller_list(UserId::lab()).get(1))->pid.enabled);
}

// Mock setups 4 (a simulation user) and 5 (the lab): the filtration device
// at 1 with its children at 2 .. 7, each routed by its position; deleting
// the parent removes exactly the block.
TEST_F(Hal, MockFiltrationSetupsHoldWholeBlocks) {
  const auto u = UserId::user(1);
  ASSERT_TRUE(state.get_device_list(u).add_device(add(u, Type::PinchValve),
                                                  orv_devices::create_device(add(u, Type::PinchValve))));
  ASSERT_TRUE(state.get_device_list(u).add_device(add(u, Type::PinchValve),
                                                  orv_devices::create_device(add(u, Type::PinchValve))));
  for (std::uint8_t mock : {4, 5}) {
    const auto user = mock == 4 ? u : UserId::lab();
    auto list = state.get_device_list(user);
    if (mock == 4) {
      // The pinch valves at 1 and 2 stand in the way: the block fails whole,
      // and the list is looked at once the device HAL has refused it.
      orv_test::LogCapture refused("orv_bg::device_hal", spdlog::level::err);
      ASSERT_TRUE(orv_app_lib::state::load_mock_lab_devices(state, {mock}));
      ASSERT_TRUE(eventually([&] { return refused.text().find("error adding new device") != std::string::npos; }));
      EXPECT_EQ(list.size(), 2u);
      list.clear();
    }
    ASSERT_TRUE(orv_app_lib::state::load_mock_lab_devices(state, {mock}));
    // The block is whole once the last slot holds a child, not the id kept for it.
    ASSERT_TRUE(eventually([&] {
      if (list.size() != 7) return false;
      auto last = list.get(7);
      return last && !(*last)->device->as<orv_types::device::TempDevice>();
    })) << list.size();
    for (std::uint8_t k = 2; k <= 7; ++k) {
      auto g = list.get(k);
      ASSERT_TRUE(g);
      EXPECT_EQ((*g)->device->base().virtual_device_id, 1);
    }
    // The feed pump (child 1) and the pinch valve (child 6) answer at their ids.
    using Routed = std::pair<int, const char*>;
    for (auto [id, action] : {Routed{2, R"("action":4,"command":{"commands":[1]})"},
                              Routed{7, R"("action":6,"command":{"commands":[0.5]})"}}) {
      auto r = orv_devices::json_to_interface_message(
          common::json::Json::parse("{\"device_id\":" + std::to_string(id) + "," + action + "}"), list);
      ASSERT_TRUE(r && *r) << id;
      EXPECT_EQ((*r)->second, mock == 5 ? 1 : id) << "the hardware parent drives its children";
    }
    send(msg::DeleteDeviceMessage{user, 1});
    ASSERT_TRUE(eventually([&] { return list.size() == 0; })) << list.size();
  }
}

// A lab device that stopped answering leaves the list but its id stays
// known as missing until a device is added under it again.
TEST_F(Hal, MissingLabDeviceIdIsKeptUntilAddedAgain) {
  add_lab_probe(20);
  auto lab = state.get_device_list(UserId::lab());
  send(GlobalEvent::missing_device(20));
  ASSERT_TRUE(eventually([&] { return !lab.contains(20); }));
  EXPECT_TRUE(lab.is_missing(20));
  EXPECT_FALSE(lab.is_missing(21));
  msg::AddDeviceMessage again = add(UserId::lab(), Type::PhProbe);
  again.device_id = 20;
  send(again);
  ASSERT_TRUE(eventually([&] { return lab.contains(20); }));
  EXPECT_FALSE(lab.is_missing(20));
}

TEST_F(Hal, ShutdownEndsTheLoop) {
  send(GlobalEvent::shutdown());
  EXPECT_EQ(done_.wait_for(3s), std::future_status::ready);
}

// A request still waiting for room on the bus when the service ends is told
// to its publisher as not served, and the end does not wait for it.
TEST(HalEnd, ARequestWaitingForRoomIsToldUnservedAtTheEnd) {
  std::atomic<int> served{-1};
  {
    orv_devices::register_types();
    orv_app_lib::state::AppState state{4096};
    auto channels = state.channels();
    auto behind = channels.sender.subscribe();
    behind.pace_publishers(true);
    orv_bg::device_hal::Hooks hooks;
    hooks.check = nullptr;
    hooks.missing_lab_device = nullptr;
    auto hal = std::make_shared<orv_bg::device_hal::DeviceHal>(state, std::move(hooks));
    orv_test::Runtime rt{2};
    auto ch = orv_bg::comm::make_event_channel(rt.io().get_executor(), orv_bg::device_hal::kHalChannelCapacity);
    auto done = boost::asio::co_spawn(rt.io(), hal->run(channels.sender, ch, ch), boost::asio::use_future);
    const SocketAddress a{.bytes = {127, 0, 0, 1}, .port = 50004};
    for (int i = 0; i < 3072; ++i)
      ASSERT_TRUE(channels.send(msg::TxTcpSocketMessage{a, UserId::user(1), std::nullopt, "filler"}));
    msg::RxTcpSocketMessage request{a, UserId::user(1), R"(["get_setup",1])"};
    request.in_flight = std::make_shared<msg::InFlight>([&](bool s) { served = s; });
    ASSERT_TRUE(channels.send(std::move(request)));
    ASSERT_TRUE(channels.send(
        msg::AddDeviceMessage{.user_id = UserId::user(2), .mapping = DeviceMapping{Type::PinchValve, 1, 0}}));
    ASSERT_TRUE(eventually([&] { return state.get_device_list(UserId::user(2)).size() == 1; }));
    EXPECT_EQ(served.load(), -1) << "it waits for room";
    ASSERT_TRUE(channels.send(GlobalEvent::shutdown()));
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }  // the runtime ends while the request is at its gate
  EXPECT_EQ(served.load(), 0);
}

}  // namespace

}  // namespace hal_test
