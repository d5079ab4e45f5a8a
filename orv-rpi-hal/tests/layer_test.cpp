/*
 * Drives a whole peripheral layer against mock ports and a clock that the tests move by hand. Each
 * layer test creates devices on a fresh support::Layer, which owns both clock and ports. Commands
 * go in as protocol frames through handle_command, and device answers go in as bytes injected into
 * a mock port. Ticks from run() move queued exchanges along, so effects show up in a port's
 * transmit log, a queue, an analog channel's state or the decoded frames from status(). Status
 * frames depend on elapsed time, so the order of run() and status() calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "hal_drivers/motor_control/tmc/tmcm6214.hpp"
#include "orv_protocol/command/pump.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "orv_protocol/command/types/pump_peristaltic.hpp"
#include "support.hpp"
#include "orv_test/log.hpp"

namespace layer_test {

using namespace rpi_hal;
using interface::config::MioConfig;
using interface::config::UartConfig;
using interface::messages::CreateDeviceMessage;
using periphs::uart::UartIndex;
using support::Bytes;
using support::Layer;
namespace pump = orv_protocol::command::pump;
namespace orvane = orv_protocol::command::types::pump::peristaltic::orvane;
namespace masterflex = orv_protocol::command::types::pump::peristaltic::masterflex;
namespace balance = orv_protocol::command::balance;
namespace pressure = orv_protocol::command::pressure::transducer;
namespace tmcm = hal_drivers::motor_control::tmc::tmcm6214;

namespace {

// The device name is derived from the type, so "pp6" becomes "pp6-dev", which the first test reads
// back from the set_config reply. Settings and config keep their defaults; tests that need others
// overwrite them through std::get on the returned message.
CreateDeviceMessage uart_device(uint8_t id, const char* type, UartIndex periph) {
  UartConfig c;
  c.type = type;
  c.periph = periph;
  return CreateDeviceMessage{id, std::string(type) + "-dev", c};
}

CreateDeviceMessage mio_device(uint8_t id, periphs::mio::MioIndex periph) {
  MioConfig c;
  c.periph = periph;
  return CreateDeviceMessage{id, "masterflex", c};
}

// Expected requests come from the driver's own encoder, so comparisons check which commands are
// sent, with what values and in what order, not the byte encoding itself.
Bytes tmcl(uint8_t command, uint8_t type, uint8_t motor, int32_t value) {
  auto b = tmcm::Tmcm6214Command::make(command, type, motor, value).to_bytes();
  return Bytes(b.begin(), b.end());
}

// The command must be that of the request being answered, because a reply for another command is
// skipped instead of completing the exchange.
Bytes reply(uint8_t command, int32_t value) {
  auto b = tmcm::Tmcm6214Response{2, 1, 100, command, value}.to_bytes();
  return Bytes(b.begin(), b.end());
}

// Leaving out the last two arguments describes a continuous run with mode 0. Mode 1 needs them: a
// mode 1 entry without a finite amount produces no motor commands.
pump::start::Command start_entry(uint8_t mode, uint8_t dir, uint8_t units, float rate,
                                 std::optional<float> finite = std::nullopt,
                                 std::optional<uint8_t> finite_units = std::nullopt) {
  return pump::start::Command{mode, dir, units, rate, finite, finite_units};
}

// The filter keeps the input order, so callers can take [0] as the earliest frame of a device and
// back() as its latest. The predicate sees just the frame data, since the id has been matched
// already.
template <class F>
std::vector<rpi_hal::Frame> only(const std::vector<rpi_hal::Frame>& frames, uint8_t id, F&& keep) {
  std::vector<rpi_hal::Frame> out;
  for (const auto& f : frames)
    if (f.second == id && keep(f.first)) out.push_back(f);
  return out;
}

// The size test comes first so that a shorter write is passed over before byte 1, the command
// number, is read.
bool has_command(const rpi_hal::pal::MockUart& port, uint8_t command) {
  for (const auto& chunk : port.tx_log())
    if (chunk.size() == 9 && chunk[1] == command) return true;
  return false;
}

}  // namespace

// Shows that status frames and held replies share one schedule of 150 ms per device, polled here
// in steps of 50 ms.
TEST(Layer, RepliesLeaveOnStatusTicksOnEveryThirdTick) {
  Layer l;
  ASSERT_TRUE(l.pal.create_device(uart_device(1, "pp6", UartIndex::Two)));
  ASSERT_TRUE(l.pal.create_device(uart_device(2, "ohaus", UartIndex::Three)));
  ASSERT_TRUE(l.pal.create_device(uart_device(3, "scipres", UartIndex::Five)));
  ASSERT_TRUE(l.pal.create_device(mio_device(4, periphs::mio::MioIndex::Zero)));
  ASSERT_TRUE(l.pal.boot());

  // No status has been produced yet, so the first call emits at once without waiting 150 ms. Four
  // devices with one set_config reply and one status each give the eight frames.
  auto first = l.status();
  ASSERT_EQ(first.size(), 8u);
  for (uint8_t id = 1; id <= 4; ++id) {
    auto mine = only(first, id, [](auto&) { return true; });
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(support::command_of(mine[0].first), 1);  // set_config reply first
    EXPECT_EQ(support::command_of(mine[1].first), 6);
  }
  auto cfg = support::decode<orvane::set_config::Commands>(only(first, 1, [](auto&) { return true; })[0].first);
  EXPECT_EQ(cfg.name->view(), "pp6-dev");
  ASSERT_EQ(cfg.scaling.entries.size(), 6u);
  EXPECT_EQ(cfg.scaling.entries[0]->steps_per_rev, 200.0f);

  // Status ticks 50 ms apart: 50 and 100 emit nothing, 150 emits again.
  std::vector<size_t> counts;
  // The rounds end 50, 100 and 150 ms after the first emission. The third yields one status per
  // device, so four frames, because the config replies have already been drained.
  for (int i = 0; i < 3; ++i) {
    l.run(50);
    counts.push_back(l.status().size());
  }
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0, 4}));

  // A command reply is held until the device's next status instant.
  auto named = support::frame(
      orv_protocol::command::types::common::set_config::Commands{orv_protocol::Text<32>::from("scale")}, 2, 1);
  auto created = l.pal.handle_command(named, 2);
  // The frame carried a new name alone, yet the returned record is complete: the type is still
  // "ohaus". A caller can therefore store it as the device's new configuration.
  ASSERT_TRUE(created && *created);
  EXPECT_EQ((*created)->name, "scale");
  EXPECT_EQ(std::get<UartConfig>((*created)->config).type, "ohaus");
  l.run(50);
  EXPECT_TRUE(l.status().empty());
  // Together with the 50 ms above this makes 150 ms since the last emission, the first instant at
  // which the reply may leave.
  l.run(100);
  auto later = only(l.status(), 2, [](auto& f) { return support::command_of(f) == 1; });
  ASSERT_EQ(later.size(), 1u);
}

// Follows one continuous start through the serial exchanges. A request has to be answered, or time
// out, before the next one is written, and the position poll comes after the start batch.
TEST(Layer, Pp6StartGoesOutExchangeByExchangeThenPolls) {
  Layer l;
  ASSERT_TRUE(l.pal.create_device(uart_device(1, "pp6", UartIndex::Two)));
  auto& port = l.port(UartIndex::Two);
  pump::start::Commands start{{start_entry(0, 1, 0, 60.0f)}};
  ASSERT_TRUE(l.pal.handle_command(support::frame(start, 1, 256), 1));

  l.run(1);
  ASSERT_EQ(port.tx_log().size(), 1u);
  EXPECT_EQ(port.tx_log()[0], tmcl(5, 1, 0, 0));  // the reset before the move
  // Five ticks stay well inside the 50 ms response time-out, so silence here means waiting and not
  // a retry or a skipped exchange.
  l.run(5);
  EXPECT_EQ(port.tx_log().size(), 1u);  // waiting for the reply
  port.inject(reply(5, 0));
  l.run(1);
  l.run(1);
  ASSERT_EQ(port.tx_log().size(), 2u);
  // 60 rev/min is 1 rev/s. With 200 steps per revolution and 256 microsteps per step that makes
  // 200 * 256 = 51200 microsteps per second.
  EXPECT_EQ(port.tx_log()[1], tmcl(1, 0, 0, 51200));
  port.inject(reply(1, 0));
  l.run(2);
  ASSERT_EQ(port.tx_log().size(), 3u);
  EXPECT_EQ(port.tx_log()[2], tmcl(6, 1, 0, 0));  // then the position poll of motor 1

  // A reply split across ticks is accumulated; a stale reply is skipped.
  auto gap = reply(6, 25600);
  // Command 6 is outstanding, so this answer to command 5 must be discarded without using up the
  // poll or shifting the bytes that follow it.
  port.inject(reply(5, 999));
  // Four of the nine bytes arrive in one tick and five in the next. The partial reply has to
  // survive between ticks for the position to be decoded.
  port.inject(Bytes(gap.begin(), gap.begin() + 4));
  l.run(1);
  port.inject(Bytes(gap.begin() + 4, gap.end()));
  l.run(1);
  auto status = support::decode<orvane::status::Commands>(
      only(l.status(), 1, [](auto& f) { return support::command_of(f) == 6; })[0].first);
  // The position reply counts microsteps while the status reports full steps: 25600 / 256 = 100.
  EXPECT_EQ(status.entries[0].steps, 100);
  EXPECT_EQ(status.entries[0].status, 1);
  EXPECT_NEAR(status.entries[0].rpm, 60.0f, 1e-4);
}

// An emergency stop arrives while the first exchange of a start batch is waiting for its reply.
// The rest of that batch must be dropped, and a stop must go to every motor even when the board
// falls silent.
TEST(Layer, Pp6EstopPreemptsTheStartBatch) {
  Layer l;
  ASSERT_TRUE(l.pal.create_device(uart_device(1, "pp6", UartIndex::Two)));
  auto& port = l.port(UartIndex::Two);
  pump::start::Commands start{{std::nullopt, std::nullopt, start_entry(1, 2, 3, 1.0f, 1.0f, 4)}};
  ASSERT_TRUE(l.pal.handle_command(support::frame(start, 1, 256), 1));
  l.run(1);
  ASSERT_EQ(port.tx_log().back(), tmcl(5, 1, 2, 0));
  ASSERT_TRUE(l.pal.estop());
  // This reply matches no stop request, so it must not be taken as the answer to one.
  port.inject(reply(5, 0));  // the abandoned exchange's late reply
  l.run(1);
  ASSERT_EQ(port.tx_log().back(), tmcl(3, 0, 0, 0));
  port.inject(reply(3, 0));
  l.run(1);
  // One stop has been answered and five remain. At 50 ms each they need about 250 ms, so 400 ticks
  // leave a margin.
  for (int i = 0; i < 400; ++i) l.run(1);  // let the other stops time out
  // Command 4 is the positioned move that ends a finite start batch, as the next test shows, so
  // its absence proves that the batch was abandoned.
  EXPECT_FALSE(has_command(port, 4));      // the move never went out
  int stops = 0;
  for (const auto& chunk : port.tx_log()) stops += chunk[1] == 3;
  // One stop per motor: a time-out on one motor does not keep the others from being stopped.
  EXPECT_EQ(stops, 6);
}

// Checks how a list of start entries becomes one batch, reading the queue before any tick can
// consume it. An entry that can't be carried out is left out without failing the command or the
// entries beside it.
TEST(Layer, Pp6FiniteTargetsAndBadEntries) {
  Layer l;
  ASSERT_TRUE(l.pal.create_device(uart_device(1, "pp6", UartIndex::Two)));
  auto& uart = l.pal.peripherals.uart.at(UartIndex::Two);
  // Channel 2: 1 mL at 1 mL/min, counter-clockwise; channel 0 out of range.
  pump::start::Commands start{{start_entry(1, 1, 3, 1.0f, 1e7f, 4), std::nullopt, start_entry(1, 2, 3, 1.0f, 1.0f, 4),
                               start_entry(2, 1, 3, 1.0f), start_entry(1, 1, 3, 1.0f)}};
  ASSERT_TRUE(l.pal.handle_command(support::frame(start, 1, 256), 1));
  // The whole list makes one batch, and just the entry at index 2 adds to it. Index 0 asks for 1e7
  // mL, whose microstep count exceeds a 32-bit value; index 1 is absent; index 3 has mode 2; index
  // 4 has mode 1 but no amount.
  ASSERT_EQ(uart.hi_pri.size(), 1u);
  std::vector<Bytes> sent;
  for (const auto& m : *uart.hi_pri[0]) {
    auto b = interface::device::bytes_of(m.transmitted);
    sent.emplace_back(b.begin(), b.end());
    EXPECT_TRUE(m.response_expected);
    EXPECT_EQ(m.response_size, 9u);
    EXPECT_EQ(m.response_timeout_ms, 50u);
  }
  // The pump turns 24 times per mL, so 1 mL is 24 * 200 * 256 = 1228800 microsteps. 1 mL/min is 24
  // rev/min, or 0.4 rev/s, which gives 0.4 * 51200 = 20480. The direction shows in the sign of the
  // target, while the speed stays positive.
  EXPECT_EQ(sent, (std::vector<Bytes>{tmcl(5, 1, 2, 0), tmcl(5, 4, 2, 20480), tmcl(4, 0, 2, -1228800)}));

  // Undecodable device payloads are logged and ignored.
  auto bad = support::raw_frame({0x02, 0x05, 0x00}, 1, 256);
  auto r = l.pal.handle_command(bad, 1);
  ASSERT_TRUE(r);
  // A payload that fails to decode still succeeds as a command and queues a batch, but an empty
  // one, so nothing reaches the motors.
  EXPECT_EQ(uart.hi_pri.size(), 2u);
  EXPECT_TRUE(uart.hi_pri[1]->empty());
}

// Low-priority polls keep being added while each unanswered one blocks the port for 50 ms. The
// queue must settle at its limit of ten instead of growing for as long as a board stays silent.
TEST(Layer, LowPriorityQueueIsCutToCapacity) {
  Layer l;
  ASSERT_TRUE(l.pal.create_device(uart_device(1, "pp6", UartIndex::Two)));
  l.run(8000);  // nothing answers: polls pile up behind 50 ms time-outs
  EXPECT_EQ(l.pal.peripherals.uart.at(UartIndex::Two).lo_pri.size(), 10u);
}

// Covers the scale in both directions: a text line becomes a weight that expires, and tare or zero
// commands become short byte sequences.
TEST(Layer, OhausReadingsTareAndFreshness) {
  Layer l;
  ASSERT_TRUE(l.pal.create_device(uart_device(2, "ohaus", UartIndex::Three)));
  auto& port = l.port(UartIndex::Three);
  const std::string line = "    12.345 kg ?\r\n";
  port.inject(Bytes(line.begin(), line.end()));
  l.run(1);
  // Freshness is measured from the tick that read the line, so the limits below are relative to
  // this instant.
  const uint64_t arrived = *l.now;
  auto weight = [&] {
    auto s = support::decode<balance::status::Commands>(
        only(l.status(), 2, [](auto& f) { return support::command_of(f) == 6; }).back().first);
    return s.entries.at(0);
  };
  auto fresh = weight();
  EXPECT_FLOAT_EQ(*fresh.weight, 12.345f);
  EXPECT_EQ(fresh.unit, 3);
  *l.now = arrived + 1999;
  // The clock is set directly, with no ticks in between. Clearing the ticker makes the next status
  // due at once, whatever the time since the last one.
  l.pal.devices.uart_devices.at(2).base.ticker.last.reset();
  EXPECT_TRUE(weight().weight);
  *l.now = arrived + 2000;
  // Just 1 ms has passed since the previous status, so without this reset no frame would be due
  // and back() would have nothing to return. The reading is valid at an age of 1999 ms and gone at
  // 2000 ms, so the limit itself counts as expired.
  l.pal.devices.uart_devices.at(2).base.ticker.last.reset();
  EXPECT_FALSE(weight().weight);

  // Command 257 sends the letter T and 259 the letter Z, each followed by line feed and then
  // carriage return. An absent entry or one with value 0 asks for nothing, and a second entry adds
  // no second write.
  struct {
    uint16_t command;
    balance::tare::Commands list;
    Bytes expected;
  } cases[] = {
      {257, {{balance::tare::Command{1}, balance::tare::Command{0}}}, {0x54, 0x0A, 0x0D}},
      {259, {{balance::tare::Command{1}}}, {0x5A, 0x0A, 0x0D}},
      {257, {{std::nullopt}}, {}},
      {257, {{balance::tare::Command{0}}}, {}},
  };
  for (const auto& k : cases) {
    const size_t before = port.tx_log().size();
    ASSERT_TRUE(l.pal.handle_command(support::frame(k.list, 2, k.command), 2));
    l.run(1);
    if (k.expected.empty()) {
      // The command was accepted all the same; it is the write that is skipped.
      EXPECT_EQ(port.tx_log().size(), before);
    } else {
      ASSERT_EQ(port.tx_log().size(), before + 1);
      EXPECT_EQ(port.tx_log().back(), k.expected);
    }
  }

  // 0xFF and 0xFE can't occur in UTF-8 text. The newline completes the line, so it is parsed in
  // the very next tick instead of waiting for more input.
  const Bytes bad{0xFF, 0xFE, '\n'};
  port.inject(bad);
  *l.now += 1;
  // Called directly because run() asserts that each tick succeeds, whereas this tick must return
  // the parsing error.
  auto r = l.pal.events(l.at());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "UartDevice: Ohaus(ParsingError)");
}

TEST(Layer, SciPresReportsThreePressuresInPsi) {
  Layer l;
  ASSERT_TRUE(l.pal.create_device(uart_device(3, "scipres", UartIndex::Four)));
  // The second line has no newline yet, so its 1.0 must not replace anything. The values come from
  // the finished first line: the field after the time is entry 0, which makes 4.56 entry 1. The
  // trailing x and y are ignored.
  const std::string text = "12:01:05,1.23,4.56,7.89,x,y\n12:01:06,1.0";
  l.port(UartIndex::Four).inject(Bytes(text.begin(), text.end()));
  l.run(1);
  auto s = support::decode<pressure::status::Commands>(
      only(l.status(), 3, [](auto& f) { return support::command_of(f) == 6; }).back().first);
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_FLOAT_EQ(*s.entries[1].pressure, 4.56f);
  EXPECT_EQ(s.entries[2].unit, 1);
}

// Takes one analog pump channel through continuous start, status, finite start, stop and
// calibration. The steps share one device, so each begins from the state left by the one before.
TEST(Layer, AnalogPumpStartStatusAndCalibration) {
  Layer l;
  ASSERT_TRUE(l.pal.create_device(mio_device(4, periphs::mio::MioIndex::One)));
  auto& channel = l.pal.peripherals.mio.at(periphs::mio::MioIndex::One);
  // Continuous, clockwise, 10 mL/min on channel 1; channel 2 absent.
  auto start = support::raw_frame({0x03, 0x02, 0x01, 0x03, 0x01, 0x03, 0x01, 0x03, 0x20, 0x41, 0x01, 0x01, 0x01, 0x00},
                                  4, 256);
  ASSERT_TRUE(l.pal.handle_command(start, 4));
  EXPECT_EQ(l.pal.devices.mio_devices.at(4).device.speed, 1200);
  // A start doesn't run the pump immediately; it sets a deadline 80 ms ahead, which later ticks
  // act on.
  EXPECT_EQ(channel.status.set_run_pending, *l.now + 80);
  EXPECT_EQ(channel.status.direction, 1);
  EXPECT_EQ(channel.status.rx_adc_offset, 827);

  // 200 ms passes both the 80 ms run deadline and the 150 ms status interval.
  l.run(200);
  EXPECT_FALSE(channel.status.set_run_pending);
  auto status = support::decode<pump::status::Commands>(
      only(l.status(), 4, [](auto& f) { return support::command_of(f) == 6; }).back().first);
  // The mocked board reads back 0 counts, below the low calibration point, and the linear
  // calibration extends that to a negative flow.
  EXPECT_NEAR(status.entries[0].ml_min, -39.595f, 1e-3);
  EXPECT_EQ(status.entries[0].ml_done, 0.0);
  EXPECT_EQ(status.entries[0].status, 0);

  // Finite: 30 s at 6 mL/min is 3 mL.
  pump::start::Commands finite{{start_entry(1, 2, 3, 6.0f, 30.0f, 1)}};
  ASSERT_TRUE(l.pal.handle_command(support::frame(finite, 4, 256), 4));
  EXPECT_EQ(channel.status.accumulator_target, hal_drivers::u128{3760533});
  EXPECT_EQ(channel.status.direction, 2);
  pump::stop::Commands stop{{pump::stop::Command{1}}};
  ASSERT_TRUE(l.pal.handle_command(support::frame(stop, 4, 257), 4));
  // No tick ran between the start and the stop, so it is the stop itself, not the 80 ms deadline,
  // that leaves no run pending.
  EXPECT_FALSE(channel.status.set_run_pending);

  // Calibration: run at the high point, then report the measured flow.
  masterflex::set_calibration::Commands run{{masterflex::set_calibration::Command{1, 0, {}}}};
  // The three fields are the point (0 low, 1 high), the step (0 run, 1 measurement) and the
  // measured flow. A run step just drives the pump at the point's output, here 4000, so success
  // comes without a changed device record.
  auto none = l.pal.handle_command(support::frame(run, 4, 260), 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(l.pal.devices.mio_devices.at(4).device.speed, 4000);
  masterflex::set_calibration::Commands measured{{masterflex::set_calibration::Command{1, 1, 148.5f}}};
  // Without this the reading would be the mocked 0, which lies below the low point and would make
  // the measurement be refused.
  l.pal.devices.mio_devices.at(4).device.rx_adc_value = 3950;  // a board that reads back
  auto created = l.pal.handle_command(support::frame(measured, 4, 260), 4);
  ASSERT_TRUE(created && *created);
  const auto& mio = std::get<MioConfig>((*created)->config);
  EXPECT_EQ(mio.config.rx_adc_ml_min_value_high, 148.5f);
  EXPECT_EQ(mio.config.tx_adc_write_value_high, 4000.0f);
  // The returned record also carries the settings and channel that calibration didn't touch, so it
  // can replace the stored one as a whole.
  EXPECT_EQ(mio.settings.rx_averaging_samples, 10);
  EXPECT_EQ(mio.periph, periphs::mio::MioIndex::One);
}

// A measurement counts only directly after the run step of the same point, and only if it leaves a
// finite, positive slope. Each table row prepares a device, sends one measurement and checks that
// it is either applied with a reply or refused with a warning and no change.
TEST(Layer, AnalogPumpCalibrationMeasurementNeedsItsRunStep) {
  orv_test::LogCapture lines("rpi_hal::interface::device::mio", spdlog::level::warn);

  using Cal = masterflex::set_calibration::Command;
  const float inf = std::numeric_limits<float>::infinity();
  const std::string high_ignored = "calibration measurement for point 1 ignored";
  // Commands before the measurement of the last entry; 'e' is an emergency stop.
  struct Case {
    const char* name;
    std::vector<char> before;  // 'l'/'h' run step, 's' stop, 'c' change speed, 'g' start, 'e' estop, 'm' high measurement
    Cal measure;
    std::uint16_t reading;  // the read-back count when measured; the mocked board's is 0
    std::string warning;    // after "MioDevice 4: "; empty when applied
  };
  // The low point's stored reading is 986, so a reading of 3950 gives a usable high point, 986
  // leaves no span to divide by, and 0 turns the slope negative. A measurement uses up its run
  // step, which is why a second one is ignored. One without a value is still applied.
  const Case cases[] = {
      {"run then measure", {'h'}, Cal{1, 1, 148.5f}, 3950, ""},
      {"run, no value", {'h'}, Cal{1, 1, {}}, 3950, ""},
      {"no run", {}, Cal{1, 1, 148.5f}, 3950, high_ignored},
      {"other point", {'l'}, Cal{1, 1, 148.5f}, 3950, high_ignored},
      {"stop between", {'h', 's'}, Cal{1, 1, 148.5f}, 3950, high_ignored},
      {"speed between", {'h', 'c'}, Cal{1, 1, 148.5f}, 3950, high_ignored},
      {"start between", {'h', 'g'}, Cal{1, 1, 148.5f}, 3950, high_ignored},
      {"estop between", {'h', 'e'}, Cal{1, 1, 148.5f}, 3950, high_ignored},
      {"second measurement", {'h', 'm'}, Cal{1, 1, 140.0f}, 3950, high_ignored},
      {"equal readings", {'h'}, Cal{1, 1, 148.5f}, 986, "calibration for the high point refused: equal readings"},
      {"mocked reading below the low point",
       {'h'},
       Cal{1, 1, 148.5f},
       0,
       "calibration for the high point refused: slope not positive"},
      {"zero slope", {'l'}, Cal{0, 1, 150.0f}, 3950, "calibration for the low point refused: slope not positive"},
      {"slope not finite", {'h'}, Cal{1, 1, inf}, 3950, "calibration for the high point refused: slope not finite"},
  };
  for (const auto& c : cases) {
    // A new layer for each row keeps a run step or a calibration from carrying over into the next.
    Layer l;
    ASSERT_TRUE(l.pal.create_device(mio_device(4, periphs::mio::MioIndex::One)));
    auto& dev = l.pal.devices.mio_devices.at(4).device;
    // Returns whether the command produced a changed device record, which is how an applied
    // measurement differs from a refused one; both succeed as commands.
    const auto send = [&](const auto& record, uint16_t command) {
      auto r = l.pal.handle_command(support::frame(record, 4, command), 4);
      EXPECT_TRUE(r) << c.name;
      return r && *r;
    };
    // The earlier steps need a usable reading too, since 'm' must be accepted. The row's own
    // reading is set after them.
    dev.rx_adc_value = 3950;
    for (char b : c.before) {
      switch (b) {
        case 'l': send(masterflex::set_calibration::Commands{{Cal{0, 0, {}}}}, 260); break;
        case 'h': send(masterflex::set_calibration::Commands{{Cal{1, 0, {}}}}, 260); break;
        case 'm': EXPECT_TRUE(send(masterflex::set_calibration::Commands{{Cal{1, 1, 148.5f}}}, 260)) << c.name; break;
        case 's': send(pump::stop::Commands{{pump::stop::Command{1}}}, 257); break;
        case 'c': send(pump::change_speed::Commands{{pump::change_speed::Command{3, 5.0f}}}, 258); break;
        case 'g': send(pump::start::Commands{{start_entry(0, 1, 3, 10.0f)}}, 256); break;
        case 'e': ASSERT_TRUE(l.pal.estop()); break;
      }
    }
    dev.rx_adc_value = c.reading;
    lines.clear();
    // Taken after the preparing steps because 'm' changes the configuration itself; the comparison
    // must cover the final measurement alone.
    const auto before = dev.config;
    const auto replies = l.pal.devices.mio_devices.at(4).base.responses.size();
    EXPECT_EQ(send(masterflex::set_calibration::Commands{{c.measure}}, 260), c.warning.empty()) << c.name;
    // Run steps and other commands may have queued replies already, so the difference is compared
    // and not the total.
    const auto queued = l.pal.devices.mio_devices.at(4).base.responses.size() - replies;
    if (c.warning.empty()) {
      EXPECT_EQ(lines.text(), "") << c.name;
      EXPECT_EQ(dev.config.tx_adc_write_value_high, 4000.0f) << c.name;
      EXPECT_EQ(queued, 1u) << c.name << ": the set-config reply";
    } else {
      EXPECT_EQ(dev.config, before) << c.name << ": nothing written or recomputed";
      EXPECT_EQ(lines.text(), "warning MioDevice 4: " + c.warning + "\n") << c.name;
      EXPECT_EQ(queued, 0u) << c.name;
    }
  }
}

// Checks what remains after a refused creation, and which device receives a command.
TEST(Layer, CreationRulesAndRouting) {
  Layer l;
  auto zero = mio_device(5, periphs::mio::MioIndex::Two);
  std::get<MioConfig>(zero.config).settings.rx_averaging_samples = 0;
  auto refused = l.pal.create_device(zero);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(l.pal.devices.mio_devices.empty());
  // An averaging count of 0 is refused before the channel is touched, so it keeps its 10 samples
  // and no device is registered.
  EXPECT_EQ(l.pal.peripherals.mio.at(periphs::mio::MioIndex::Two).mcp3201.averaging, 10);

  auto rs485 = uart_device(6, "ohaus", UartIndex::Four);
  interface::config::UartOpenOptions options;
  options.mode = interface::config::Rs485Config {};
  std::get<UartConfig>(rs485.config).settings = options;
  auto r = l.pal.create_device(rs485);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Custom: Four is not RS485 capable.");
  // The device stays registered although its line mode was refused, unlike the invalid
  // configuration below, which leaves no entry.
  EXPECT_EQ(l.pal.devices.uart_devices.count(6), 1u);

  auto bad_config = uart_device(8, "pp6", UartIndex::Two);
  std::get<UartConfig>(bad_config.config).config = nlohmann::json::array({{{"rev_per_ml", 1}}});
  auto bc = l.pal.create_device(bad_config);
  ASSERT_FALSE(bc);
  // Only the start of the message is compared, because the rest is the parser's own description of
  // the problem.
  EXPECT_EQ(bc.error().display().rfind("UartDevice: InvalidConfig(\"bad PP6 config: ", 0), 0u);
  EXPECT_EQ(l.pal.devices.uart_devices.count(8), 0u);

  // One id in both maps: the analog pump takes the command.
  ASSERT_TRUE(l.pal.create_device(uart_device(7, "pp6", UartIndex::Two)));
  ASSERT_TRUE(l.pal.create_device(mio_device(7, periphs::mio::MioIndex::Zero)));
  pump::stop::Commands stop{{pump::stop::Command{1}}};
  ASSERT_TRUE(l.pal.handle_command(support::frame(stop, 7, 257), 7));
  // The pp6 would have queued its stop batch here, so an empty queue shows that it never received
  // the command.
  EXPECT_TRUE(l.pal.peripherals.uart.at(UartIndex::Two).hi_pri.empty());

  auto ignored = l.pal.handle_command(support::frame(stop, 99, 257), 99);
  // An id that belongs to no device is not an error: the command succeeds and returns no record.
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(*ignored);
  Bytes truncated{0x01, 0x07, 0x03};
  // Three bytes are too few for a frame, so this fails even though device 7 exists.
  EXPECT_FALSE(l.pal.handle_command(*support::Data::from_slice(truncated), 7));
}

}  // namespace layer_test
