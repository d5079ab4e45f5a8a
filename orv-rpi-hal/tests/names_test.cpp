/*
 * Pins down the exact texts and limits of the small building blocks beneath the layer: port names,
 * error messages, line modes and the mock serial port. Each test works on values or a single port
 * object, with no layer or clock, so the tests are independent of one another.
 */
#include <gtest/gtest.h>

#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/device.hpp"
#include "rpi_hal/interface/device/uart.hpp"
#include "rpi_hal/pal.hpp"
#include "rpi_hal/periphs/index.hpp"
#include "rpi_hal/periphs/uart.hpp"

namespace names_test {

using namespace rpi_hal;
using periphs::PeriphIndex;

// Accepted names must survive the trip through to_string unchanged. The rejected ones cover a
// number out of range, upper case, a missing number, the empty string and a trailing extra digit.
TEST(PeriphIndex, ParsesExactNamesOnly) {
  for (const char* ok : {"mio0", "mio1", "mio2", "uart2", "uart3", "uart4", "uart5"}) {
    auto p = PeriphIndex::parse(ok);
    ASSERT_TRUE(p) << ok;
    EXPECT_EQ(p->to_string(), ok);
  }
  for (const char* bad : {"uart1", "UART2", "mio3", "mio", "", "uart22"}) {
    auto p = PeriphIndex::parse(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().display(), std::string("InvalidPeriph: ") + bad);
  }
  // Asking an index for the other kind of port fails with the name of the port it really holds.
  EXPECT_EQ(PeriphIndex(periphs::uart::UartIndex::Three).to_mio().error().display(), "InvalidPeriph: uart3");
  EXPECT_EQ(PeriphIndex(periphs::mio::MioIndex::One).to_uart().error().display(), "InvalidPeriph: mio1");
}

// The display text puts a colon after the outermost kind, while the debug text nests everything in
// parentheses and quotes strings.
TEST(Errors, DisplayAndDiagnosticTexts) {
  using UE = error::UartDeviceError;
  using interface::device::uart::types::error::InvalidType;
  struct {
    error::Error e;
    const char* display;
    const char* debug;
  } cases[] = {
      {error::Error(UE::Pp6::NoResponse), "UartDevice: Pp6(NoResponse)", "UartDevice(Pp6(NoResponse))"},
      {error::Error(UE(InvalidType{"PP6"})), "UartDevice: InvalidType(\"PP6\")", "UartDevice(InvalidType(\"PP6\"))"},
      {error::Error::custom("Four is not RS485 capable."), "Custom: Four is not RS485 capable.",
       "Custom(\"Four is not RS485 capable.\")"},
      {error::Error(orv_protocol::error::Error::parsing(orv_protocol::error::ParseError::BadChecksum)),
       "ProtocolError: Parsing(BadChecksum)", "ProtocolError(Parsing(BadChecksum))"},
      {error::Error(pal::error::Error(pal::error::MockUartError::MockUart)), "Bus: Uart error: MockUart",
       "Bus(Uart(MockUart))"},
      {error::Error(error::NoneType{}), "NoneType", "NoneType"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.e.display(), k.display);
    EXPECT_EQ(k.e.debug(), k.debug);
  }
  // Shown alone, a device error uses the colon form itself; wrapped in the general error above,
  // the same value appears as Pp6(NoResponse).
  EXPECT_EQ(UE(UE::Pp6::NoResponse).display(), "Pp6: NoResponse");
  EXPECT_EQ(UE(InvalidType{"x"}).display(), "InvalidType: \"x\"");
}

TEST(UartLineModes, Rs485OnlyOnUart2And3) {
  using periphs::uart::UartIndex;
  using periphs::uart::UartPeriphs;
  interface::config::UartOpenOptions rs485;
  rs485.mode = interface::config::Rs485Config { true, std::chrono::microseconds(500) };
  interface::config::UartOpenOptions rs232;
  rs232.mode = interface::config::Rs232Config {};
  EXPECT_TRUE(UartPeriphs::modify_mcp23017(UartIndex::Three, rs485));
  // Port Five is refused for RS485 alone, so the check depends on the port and the mode together.
  EXPECT_TRUE(UartPeriphs::modify_mcp23017(UartIndex::Five, rs232));
  auto r = UartPeriphs::modify_mcp23017(UartIndex::Five, rs485);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Custom: Five is not RS485 capable.");
}

TEST(MockUart, ReadNeverOverrunsAndTxLogIsBounded) {
  pal::MockUart port;
  std::vector<uint8_t> in(5000, 7);
  port.inject(in);
  periphs::uart::Periph u(periphs::uart::UartIndex::Two);
  u.rx_len = 4000;
  // The receive buffer holds 4096 bytes. With 4000 in use, 96 are free, so the read takes 96 and
  // leaves 5000 - 96 = 4904 waiting in the port.
  EXPECT_EQ(port.read(u.rx_free()), 96u);
  EXPECT_EQ(port.pending_rx(), 4904u);

  // Each write is logged as its own chunk, in order, which lets tests count exchanges.
  for (int i = 0; i < 3; ++i) port.write(std::vector<uint8_t>{static_cast<uint8_t>(i)});
  ASSERT_EQ(port.tx_log().size(), 3u);
  EXPECT_EQ(port.tx_log()[2], std::vector<uint8_t>{2});
  // These writes come on top of the three above, so the log is pushed past its capacity and must
  // stay at exactly that size.
  for (size_t i = 0; i < pal::MockUart::kTxLogCapacity + 5; ++i) port.write(std::vector<uint8_t>{9});
  EXPECT_EQ(port.tx_log().size(), pal::MockUart::kTxLogCapacity);

  periphs::uart::Periph empty(periphs::uart::UartIndex::Two);
  EXPECT_TRUE(empty.take_rx_data().empty());
}

}  // namespace names_test
