/*
 * Turns setup numbers into the device-add messages of a mock lab and checks them. Numbers 0 to 3
 * give serial devices for the lab user under shuffled ids, 4 gives one simulated device for user
 * 1, and 5 gives one serial device for the lab user. The recording default of the system settings
 * passes into the messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "orv_app_lib/state/mock_lab.hpp"

namespace state_mock_lab_test {

using namespace orv_app_lib::state::mock;
using common::device::kinds::Type;
using common::interface::Interface;
using common::types::user::UserId;

TEST(MockLab, SerialSetupsTakeAPermutationOfTheirIds) {
  const auto settings = common::system::SystemSettings::default_settings();
  struct Case {
    std::uint8_t setup;
    std::size_t count;
    const char* first_name;
  } cases[] = {{0, 6, "MFPP000001"}, {1, 7, "OIL_PUMP"}, {2, 4, "PUMP0"}, {3, 2, "PP6_000001"}};
  for (const auto& c : cases) {
    const auto msgs = MockLabSetup{c.setup}.to_add_device_messages(settings);
    ASSERT_EQ(msgs.size(), c.count) << int(c.setup);
    EXPECT_EQ(msgs.front().name, c.first_name);
    std::set<std::uint8_t> ids;
    for (const auto& m : msgs) {
      EXPECT_EQ(m.user_id, UserId::lab());
      EXPECT_EQ(m.interface, Interface::Serial);
      EXPECT_FALSE(m.virtual_device_id || m.json);
      ASSERT_TRUE(m.device_id);
      ids.insert(*m.device_id);
    }
    // The set drops duplicates, so this size with smallest id 1 and largest id equal to the count
    // leaves only the ids 1 to count, in whatever order they came.
    EXPECT_EQ(ids.size(), c.count);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), c.count);
  }
  const auto s1 = MockLabSetup{1}.to_add_device_messages(settings);
  EXPECT_EQ(s1[3].mapping, (common::device::kinds::DeviceMapping{Type::PressureTransducer, 12, 0}));
  EXPECT_EQ(s1[0].mapping, (common::device::kinds::DeviceMapping{Type::PeristalticPump, 1, 1}));
}

TEST(MockLab, EveryPermutationOfThreeIsDrawn) {
  std::set<std::vector<std::uint8_t>> seen;
  // Stops once all six orders have been seen. With fair draws a given order is missing after 600
  // tries with a chance of (5/6)^600, about 10^-47, so a failure means an order is not being
  // drawn.
  for (int i = 0; i < 600 && seen.size() < 6; ++i) seen.insert(random_ids(3));
  EXPECT_EQ(seen.size(), 6u);
}

TEST(MockLab, FiltrationSetupsAndRecordingDefault) {
  auto settings = common::system::SystemSettings::default_settings();
  // With no default stored, the message must not ask for recording.
  settings.settings.devices.default_record.reset();
  const auto sim = MockLabSetup{4}.to_add_device_messages(settings);
  ASSERT_EQ(sim.size(), 1u);
  EXPECT_EQ(sim[0].user_id, UserId::user(1));
  EXPECT_EQ(sim[0].interface, Interface::Sim);
  EXPECT_EQ(sim[0].device_id, 1);
  EXPECT_EQ(sim[0].mapping.kind, Type::VirtualDevice);
  EXPECT_FALSE(sim[0].defaults.record);
  settings.settings.devices.default_record = true;
  const auto lab = MockLabSetup{5}.to_add_device_messages(settings);
  ASSERT_EQ(lab.size(), 1u);
  EXPECT_EQ(lab[0].user_id, UserId::lab());
  EXPECT_EQ(lab[0].interface, Interface::Serial);
  EXPECT_TRUE(lab[0].defaults.record);
  for (std::uint8_t n = 0; n < 4; ++n)
    for (const auto& m : MockLabSetup{n}.to_add_device_messages(settings)) EXPECT_TRUE(m.defaults.record);
}

}  // namespace state_mock_lab_test
