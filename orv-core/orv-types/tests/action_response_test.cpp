/*
 * Checks small device helpers: a response built from one message, command data compared with
 * pairs, the text of an update-record error, and the mapping from an interface configuration to a
 * device type with its numbers.
 */
#include <gtest/gtest.h>

#include "orv_types/device/action_response.hpp"

namespace {
using namespace orv_types::device;
using common::interface::Data;

TEST(ActionResponse, FromOneMessage) {
  auto r = ActionResponse::from(common::interface::InterfaceMessage::tick());
  ASSERT_TRUE(r.messages);
  EXPECT_EQ(r.messages->size(), 1u);
  EXPECT_FALSE(r.config_changed);
  // A default response has no message list at all, which differs from an empty list.
  EXPECT_FALSE(ActionResponse{}.messages);
}

TEST(CommandData, Comparisons) {
  Data empty;
  Data one;
  const std::uint8_t b = 1;
  ASSERT_TRUE(one.extend_from_slice({&b, 1}));
  // The third value, 99, has no part in the comparison: the pair holds just the data and the 6.
  CommandData none{std::nullopt, 6, 99};
  EXPECT_TRUE((none == std::pair<std::optional<Data>, std::uint8_t>{std::nullopt, 6}));
  // Absent data is not equal to data that is present but empty.
  EXPECT_FALSE((none == std::pair<std::optional<Data>, std::uint8_t>{empty, 6}));
  EXPECT_FALSE((none == std::pair<Data, std::uint8_t>{empty, 6}));
  CommandData with{one, 6, 0};
  EXPECT_TRUE((with == std::pair<Data, std::uint8_t>{one, 6}));
  EXPECT_TRUE((std::pair<Data, std::uint8_t>{one, 6} == with));
  EXPECT_FALSE((with == std::pair<Data, std::uint8_t>{one, 7}));
  EXPECT_FALSE((with == std::pair<Data, std::uint8_t>{empty, 6}));
}

TEST(CommandData, UpdateRecordError) {
  EXPECT_EQ(handle_update_record::command_error().text(), "Invalid Action: \"Invalid UpdateRecordMessage\"");
}

}  // namespace

#include "orv_types/device/pal_mapping.hpp"

namespace action_response_test {

namespace {
TEST(PalMapping, UartAndAnalogDevices) {
  using common::device::kinds::DeviceMapping;
  using common::device::kinds::Type;
  rpi_hal::interface::messages::CreateDeviceMessage m;
  // This configuration maps without a type string, unlike the UART ones below.
  m.config = rpi_hal::interface::config::MioConfig {};
  EXPECT_EQ(*orv_types::device::mapping_from_pal(m), (DeviceMapping{Type::PeristalticPump, 1, 1}));
  rpi_hal::interface::config::UartConfig u;
  u.type = "pp6";
  m.config = u;
  EXPECT_EQ(*orv_types::device::mapping_from_pal(m), (DeviceMapping{Type::PeristalticPump, 6, 0}));
  u.type = "scipres";
  m.config = u;
  EXPECT_EQ(*orv_types::device::mapping_from_pal(m), (DeviceMapping{Type::PressureTransducer, 3, 0}));
  // The type string is matched by case: "pp6" maps above, "PP6" is an error.
  u.type = "PP6";
  m.config = u;
  auto bad = orv_types::device::mapping_from_pal(m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), common::error::Error::Kind::RpiPal);
}
}  // namespace

}  // namespace action_response_test
