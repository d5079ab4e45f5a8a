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
  EXPECT_FALSE(ActionResponse{}.messages);
}

TEST(CommandData, Comparisons) {
  Data empty;
  Data one;
  const std::uint8_t b = 1;
  ASSERT_TRUE(one.extend_from_slice({&b, 1}));
  CommandData none{std::nullopt, 6, 99};
  EXPECT_TRUE((none == std::pair<std::optional<Data>, std::uint8_t>{std::nullopt, 6}));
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
