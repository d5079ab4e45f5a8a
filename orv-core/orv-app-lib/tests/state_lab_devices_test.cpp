/*
 * Checks the add-device messages made for the lab, from a numbered mock setup or from the
 * configured Pal devices. The mock path empties the lab and publishes its messages on the global
 * channels, where a listener collects them. The Pal path returns its messages to the caller and
 * reserves their ids in the lab's device list, which a failure must undo.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/state/activate.hpp"

namespace state_lab_devices_test {

using namespace orv_app_lib::state::mock;
using common::device::kinds::Type;
using common::interface::Interface;
using common::types::user::UserId;

namespace {

// The Pal is taken by value, so a test can go on editing its own copy without changing a state
// already built.
orv_app_lib::state::AppState state_with(std::optional<common::system::pal::Pal> pal) {
  auto settings = common::system::SystemSettings::default_settings();
  settings.pal = std::move(pal);
  return orv_app_lib::state::AppState(64, settings);
}

// Drains what is waiting without blocking and skips other event types, so a second call returns
// just the messages sent since the first.
std::vector<orv_events::events::messages::AddDeviceMessage> published(orv_events::events::GlobalChannels& listener) {
  std::vector<orv_events::events::messages::AddDeviceMessage> out;
  for (auto r = listener.receiver.try_recv(); r.status == orv_events::broadcast::RecvStatus::Ok;
       r = listener.receiver.try_recv())
    if (auto* m = r.value->get<orv_events::events::messages::AddDeviceMessage>()) out.push_back(*m);
  return out;
}

}  // namespace

// After the load the lab is empty: the seeded valve is gone and the mock devices exist as messages
// only. Setup 4 addresses its single message to user 1, not to the lab.
TEST(MockLab, LoadingClearsTheLabAndPublishesLastToFirst) {
  auto state = state_with(std::nullopt);
  ASSERT_TRUE(state.setup(UserId::lab()).add_sim_device("pinch_valve", UserId::lab(), false));
  auto listener = state.channels();
  ASSERT_TRUE(orv_app_lib::state::load_mock_lab_devices(state, MockLabSetup{2}));
  EXPECT_EQ(state.get_device_list(UserId::lab()).size(), 0u);
  auto sent = published(listener);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.front().name, "PH_PROBE");
  EXPECT_EQ(sent.back().name, "PUMP0");

  ASSERT_TRUE(orv_app_lib::state::load_mock_lab_devices(state, MockLabSetup{4}));
  sent = published(listener);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user_id, UserId::user(1));
}

// A missing Pal and a Pal without devices both succeed with an empty list, unlike an unknown
// device key, which is an error.
TEST(PalDevices, OnePairPerConfiguredDeviceWithAReservedId) {
  EXPECT_TRUE(orv_app_lib::state::create_pal_device_messages(state_with(std::nullopt))->empty());
  common::system::pal::Pal empty;
  auto no_devices = state_with(empty);
  EXPECT_TRUE(orv_app_lib::state::create_pal_device_messages(no_devices)->empty());
  EXPECT_EQ(no_devices.get_device_list(UserId::lab()).size(), 0u);

  common::system::pal::Pal pal;
  pal.devices.emplace();
  (*pal.devices)["mio0"] = common::system::pal::PalDevice{"PUMP_A", std::nullopt, std::nullopt, std::nullopt};
  auto state = state_with(pal);
  auto pairs = orv_app_lib::state::create_pal_device_messages(state);
  ASSERT_TRUE(pairs) << pairs.error().debug();
  ASSERT_EQ(pairs->size(), 1u);
  const auto& add = (*pairs)[0].second;
  EXPECT_EQ(add.user_id, UserId::lab());
  EXPECT_EQ(add.device_id, 1);
  EXPECT_EQ(add.name, "PUMP_A");
  EXPECT_EQ(add.interface, Interface::Pal);
  EXPECT_EQ(add.mapping.kind, Type::PeristalticPump);
  // The id is held in the list before any add message has been handled, so another device cannot
  // take it.
  EXPECT_TRUE(state.get_device_list(UserId::lab()).contains(1));

  (*pal.devices)["bogus"] = common::system::pal::PalDevice{"X", std::nullopt, std::nullopt, std::nullopt};
  auto bad = state_with(pal);
  EXPECT_FALSE(orv_app_lib::state::create_pal_device_messages(bad));

  // A failure after the first device gives back the ids reserved so far.
  pal.devices->erase("bogus");
  (*pal.devices)["zz"] = common::system::pal::PalDevice{"X", std::nullopt, std::nullopt, std::nullopt};
  // The key zz sorts after mio0, while bogus sorts before it, so here mio0 can already hold id 1
  // when the failure comes.
  auto later = state_with(pal);
  EXPECT_FALSE(orv_app_lib::state::create_pal_device_messages(later));
  EXPECT_EQ(later.get_device_list(UserId::lab()).size(), 0u);
}

}  // namespace state_lab_devices_test
