/*
 * Checks how InterfaceMessage picks its variant from a device header's interface and how it
 * accepts payload bytes. The header helper supplies a device with a known link, id and user; from
 * turns it into a message, and write_data and into_data then show what the chosen variant stores.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/interface/message.hpp"

namespace interface_message_test {

namespace {
using namespace common::interface;
using common::device::DeviceBase;

// The link is overwritten after from_type, so one device type can serve for each interface under
// test.
DeviceBase header(Interface i, std::uint8_t id) {
  DeviceBase b = DeviceBase::from_type("balance");
  b.interface = i;
  b.device_id = id;
  b.user_id = common::types::user::UserId::user(3);
  return b;
}

TEST(InterfaceMessage, ChosenByLink) {
  auto pal = InterfaceMessage::from(header(Interface::Pal, 9));
  const auto* p = std::get_if<ProtocolCommandMessage>(&pal.variant());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->device_id, 9);
  EXPECT_TRUE(p->data.empty());

  EXPECT_TRUE(std::holds_alternative<VirtualMessage>(InterfaceMessage::from(header(Interface::Virtual, 1)).variant()));
  EXPECT_TRUE(std::holds_alternative<CanMessage>(InterfaceMessage::from(header(Interface::Can, 1)).variant()));
  EXPECT_TRUE(
      std::holds_alternative<EthernetMessage>(InterfaceMessage::from(header(Interface::Ethernet, 1)).variant()));

  Data ten;
  std::vector<std::uint8_t> bytes(10, 7);
  ASSERT_TRUE(ten.extend_from_slice(bytes));
  // A simulated device drops the payload it is given: the ten bytes don't come back from
  // into_data.
  auto sim = InterfaceMessage::from(header(Interface::Sim, 1), ten);
  EXPECT_TRUE(std::holds_alternative<SimTick>(sim.variant()));
  EXPECT_TRUE(sim.into_data().empty());

  auto serial = InterfaceMessage::from(header(Interface::Serial, 4), ten);
  const auto* s = std::get_if<SerialMessage>(&serial.variant());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->message.user_id, common::types::user::UserId::user(3));
  EXPECT_EQ(s->message.device_id, 4);
  EXPECT_FALSE(s->message.interval);
  EXPECT_EQ(serial.into_data(), ten);
}

TEST(InterfaceMessage, WriteDataFitsOrFailsWhole) {
  auto m = InterfaceMessage::from(header(Interface::Serial, 1));
  // The limit is 4096 bytes. 4000 + 97 = 4097 is refused and leaves the 4000 bytes untouched; 4000
  // + 96 = 4096 just fits.
  std::vector<std::uint8_t> a(4000, 1), b(97, 2), c(96, 3);
  ASSERT_TRUE(m.write_data(a));
  auto over = m.write_data(b);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), common::interface::error::Error::Kind::ProtocolError);
  EXPECT_EQ(m.into_data().size(), 4000u);
  ASSERT_TRUE(m.write_data(c));
  EXPECT_EQ(m.into_data().size(), 4096u);
  // An empty write succeeds even when the buffer is full.
  EXPECT_TRUE(m.write_data({}));

  // These two variants refuse data outright, whatever the size.
  for (auto i : {Interface::Sim, Interface::Virtual}) {
    auto n = InterfaceMessage::from(header(i, 1));
    auto r = n.write_data(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "DataError");
  }
  auto pal = InterfaceMessage::from(header(Interface::Pal, 2));
  ASSERT_TRUE(pal.write_data(c));
  EXPECT_EQ(pal.into_data().size(), 96u);
}

}  // namespace

}  // namespace interface_message_test
