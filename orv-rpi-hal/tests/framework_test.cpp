/*
 * Checks the frame parser, the ticker's limit and the UART device wrapper without any hardware.
 * The parser cases pair raw bytes with the expected error, and the wrapper cases go from type name
 * to driver to create message.
 */
#include <gtest/gtest.h>

#include "rpi_hal/interface/device.hpp"
#include "rpi_hal/interface/device/uart.hpp"
#include "support.hpp"

namespace framework_test {

using namespace rpi_hal::interface::device;
using support::Bytes;

TEST(ParseBuffer, KindsAndHeader) {
  using PE = orv_protocol::error::ParseError;
  // The inputs grow field by field, so they fail at later and later checks. The last two are the
  // valid frame below with one change: the closing zero is missing, or 0x09 stands where 0x08
  // belongs.
  struct {
    Bytes bytes;
    PE kind;
  } failures[] = {
      {{}, PE::MissingAll},
      {{0x05, 0x01}, PE::MissingId},
      {{0x01, 0x03}, PE::MissingCommand},
      {{0x01, 0x03, 0x01, 0x01}, PE::MissingMessageId},
      {{0x01, 0x03, 0x01, 0x01, 0x01, 0x07, 0x01}, PE::MissingAll},
      {{0x01, 0x03, 0x01, 0x01, 0x01, 0x07, 0x01, 0x01, 0x03, 0x01, 0x08, 0x01}, PE::MissingEndMarker},
      {{0x01, 0x03, 0x01, 0x01, 0x01, 0x07, 0x01, 0x01, 0x03, 0x01, 0x09, 0x01, 0x00}, PE::BadChecksum},
  };
  for (const auto& k : failures) {
    auto r = parse_buffer(k.bytes.data(), k.bytes.size());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), rpi_hal::error::Error(orv_protocol::error::Error::parsing(k.kind)));
  }
  // Device 3, command 257, empty record, after two stray bytes.
  Bytes ok{0xAA, 0xBB, 0x01, 0x03, 0x01, 0x01, 0x01, 0x07, 0x01, 0x01, 0x03, 0x01, 0x08, 0x01, 0x00};
  auto p = parse_buffer(ok.data(), ok.size());
  ASSERT_TRUE(p);
  // The command bytes 0x01, 0x01 read as 1 * 256 + 1 = 257.
  EXPECT_EQ(p->command, 257);
  EXPECT_EQ(p->kind, kKindDevice);
  EXPECT_EQ(p->device_id, 3);
  // The two stray bytes and the 11 bytes from the kind to the checksum come first, so the record
  // starts at 2 + 11 = 13 and ends with the buffer at 15.
  EXPECT_EQ(p->payload_start, 13u);
  EXPECT_EQ(p->payload_end, 15u);
  ok[8] = 0x05;  // another message id: the checksum does not cover it
  EXPECT_TRUE(parse_buffer(ok.data(), ok.size()));

  // A kind other than kKindDevice must parse as well.
  auto status = support::raw_frame({0x01, 0x00}, 9, 6);
  EXPECT_EQ(parse_buffer(status)->kind, 6);
}

TEST(Ticker, ReadyOnlyStrictlyPastInterval) {
  device::Ticker t(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  // A ticker that has never ticked is ready at once.
  EXPECT_TRUE(t.ready(t0));
  t.tick(t0);
  EXPECT_FALSE(t.ready(t0 + std::chrono::milliseconds(100)));
  EXPECT_TRUE(t.ready(t0 + std::chrono::milliseconds(100) + std::chrono::nanoseconds(1)));
}

TEST(UartDeviceObj, NamesTypesAndCreateMessage) {
  auto bad = uart::make_device("PP6");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "UartDevice: InvalidType(\"PP6\")");
  EXPECT_FALSE(uart::make_device(""));

  // 33 characters do not fit and leave the name empty instead of cut short; 32 is the longest that
  // fits.
  uart::UartDeviceObj long_name(4, std::string(33, 'n'), true, 1, *uart::make_device("pp6"));
  EXPECT_EQ(long_name.base.name, "");
  uart::UartDeviceObj obj(4, std::string(32, 'n'), true, 1, *uart::make_device("pp6"));
  EXPECT_EQ(obj.base.name.size(), 32u);

  auto m = obj.to_create_message();
  EXPECT_EQ(m.device_id, 4);
  const auto& cfg = std::get<rpi_hal::interface::config::UartConfig>(m.config);
  EXPECT_EQ(cfg.type, "pp6");
  EXPECT_EQ(cfg.settings->baud, 115200u);
  // periph_index 1 counts from uart2, hence Three.
  EXPECT_EQ(cfg.periph, rpi_hal::periphs::uart::UartIndex::Three);
  ASSERT_TRUE(cfg.config && cfg.config->is_array());
  EXPECT_EQ(cfg.config->size(), 6u);

  rpi_hal::interface::config::UartConfig unknown;
  unknown.type = "balance";
  // This lookup reports InvalidPeriph, where make_device reports InvalidType for an unknown name.
  EXPECT_EQ(uart::types::type_from_config(unknown).error().display(), "InvalidPeriph: balance");
}

}  // namespace framework_test
