// Record decoding failures, text limits, COBS runs and the payload helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_protocol/command/pump.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "orv_protocol/command/systems.hpp"
#include "orv_protocol/command/types/pump_peristaltic.hpp"
#include "orv_protocol/command/types/pump_syringe.hpp"
#include "orv_protocol/command/valve.hpp"
#include "orv_protocol/device/pump.hpp"
#include "orv_protocol/endian.hpp"
#include "orv_protocol/protocol/v1.hpp"
#include "test_util.hpp"

namespace payload_test {

namespace {

using namespace orv_protocol;
using error::EncodingError;
using error::Error;
namespace cmd = orv_protocol::command;
namespace v1 = orv_protocol::protocol::v1;
namespace tri = cmd::types::pump::syringe::tricontinent;
namespace pp = cmd::types::pump::peristaltic;

// Decodes a bare record, before COBS and framing, and returns the encoding fault or nullopt on
// success. A fault of another kind fails the test here.
template <class T>
std::optional<EncodingError> decode_fault(const std::string& raw_hex) {
  auto r = decode_record<T>(unhex(raw_hex));
  if (r) return std::nullopt;
  EXPECT_EQ(r.error().kind(), Error::Kind::Encoding);
  return r.error().encoding_error();
}

// Builds the record of one optional text: presence byte, length, then n fill bytes. The length is
// written as a single byte, which is a complete varint only for n below 128.
std::string text_record(size_t n, char fill = 'a') {
  std::string h = "01 " + hex(std::vector<uint8_t>{static_cast<uint8_t>(n)});
  for (size_t i = 0; i < n; ++i) h += " " + hex(std::vector<uint8_t>{uint8_t(fill)});
  return h;
}

// Many checks come in pairs, the last accepted value beside the first refused one, so a limit that
// shifts by one in either direction is noticed.
TEST(Decoding, FaultsAreReportedByKind) {
  using Name = cmd::types::common::set_config::Commands;
  using Start = cmd::pump::start::Commands;
  using Roc = cmd::types::test_device::set_roc::Commands;
  using TriStatus = tri::status::Commands;
  using Reset = v1::ResetPayload;
  using Action = cmd::types::systems::tff::action::Commands;

  // Input ended early: inside an entry, inside a float, in a count.
  EXPECT_EQ(decode_fault<Start>("02 01 00 01 03 00 00 20"), EncodingError::UnexpectedEnd);
  EXPECT_EQ(decode_fault<Start>(""), EncodingError::UnexpectedEnd);
  // 80 has its continuation bit set, so the varint of the count promises a byte that never comes.
  EXPECT_EQ(decode_fault<Start>("80"), EncodingError::UnexpectedEnd);
  // A count far beyond the input never reserves memory: it ends early.
  EXPECT_EQ(decode_fault<Start>("FF FF FF FF 0F 00"), EncodingError::UnexpectedEnd);
  // Presence byte other than 0 or 1.
  EXPECT_EQ(decode_fault<Start>("01 02"), EncodingError::BadOption);
  // u16 third byte above 3; u32 fifth byte above 15; too long.
  EXPECT_EQ(decode_fault<Roc>("01 01 FF FF 03"), std::nullopt);
  // A u16 has two bits left for the third byte: FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535,
  // while 04 would add bit 16.
  EXPECT_EQ(decode_fault<Roc>("01 01 FF FF 04"), EncodingError::BadVarint);
  // The value would be 0, but the third byte still asks for a fourth, which a u16 may not have.
  EXPECT_EQ(decode_fault<Roc>("01 01 80 80 80 00"), EncodingError::BadVarint);
  // After the count come one byte for the status word and eight for two floats; the last five
  // bytes are UINT32_MAX. Four bytes supply 28 bits, so the fifth may add only four more.
  EXPECT_EQ(decode_fault<TriStatus>("01 00 00 00 00 00 00 00 00 00 FF FF FF FF 0F"), std::nullopt);
  EXPECT_EQ(decode_fault<TriStatus>("01 00 00 00 00 00 00 00 00 00 FF FF FF FF 10"), EncodingError::BadVarint);
  // bool byte, enumeration index.
  EXPECT_EQ(decode_fault<Reset>("02 00"), EncodingError::BadBool);
  // The first byte marks the slot as present and the second is the action kind. Index 3 is
  // refused, while index 2 passes in the next check, where zeros stand for everything absent.
  EXPECT_EQ(decode_fault<Action>("01 03 00"), EncodingError::BadEnum);
  EXPECT_EQ(decode_fault<Action>("01 02 00 00 00 00 00 00 00 00 00 00"), std::nullopt);
  // Texts: 32 bytes pass, 33 are rejected; bad UTF-8 and a cut text.
  EXPECT_EQ(decode_fault<Name>(text_record(32)), std::nullopt);
  // All 33 bytes are there, so the fault is the text limit and not a short input.
  EXPECT_EQ(decode_fault<Name>(text_record(33)), EncodingError::Rejected);
  // C3 opens a two-byte sequence, but 28 is not a continuation byte.
  EXPECT_EQ(decode_fault<Name>("01 02 C3 28"), EncodingError::BadUtf8);
  EXPECT_EQ(decode_fault<Name>("01 03 ED A0 80"), EncodingError::BadUtf8);  // surrogate
  EXPECT_EQ(decode_fault<Name>("01 04 61 62"), EncodingError::UnexpectedEnd);
  using Scaling = pp::masterflex::scaling::Commands;
  // Builds a list of one present scaling entry. The text record brings its own presence byte for
  // the serial number, and the eight zeros mark the remaining fields as absent.
  auto sn = [](size_t n) {
    std::string h = "01 01 " + text_record(n, 'S');
    for (int i = 0; i < 8; ++i) h += " 00";
    return h;
  };
  EXPECT_EQ(decode_fault<Scaling>(sn(16)), std::nullopt);
  EXPECT_EQ(decode_fault<Scaling>(sn(17)), EncodingError::Rejected);
  // Bytes after the record are ignored.
  EXPECT_EQ(decode_fault<Name>("00 77 88"), std::nullopt);
}

TEST(Decoding, FramePayloadFaults) {
  // Payload whose COBS code points past the terminator.
  auto d = data::Data::from_slice(unhex("05 02 07 00"));
  // Code 05 announces four data bytes, but only 02 and 07 come before the terminator. Framing and
  // parse_command let this through, and the fault appears only when the payload is decoded.
  auto f = std::move(*d).to_v1_protocol(5, 257);
  auto parsed = v1::parse_command(f->span());
  ASSERT_TRUE(parsed.has_value());
  auto r = v1::decode_payload<cmd::pump::stop::Commands>(*parsed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::encoding(EncodingError::BadCobs));

  // A shorter payload than the record ends early; the status request decodes as empty.
  auto empty = std::move(*data::Data::from_slice(unhex("01 00"))).to_v1_protocol(5, 6);
  // 01 00 is the COBS form of a record with no bytes. That is enough for Empty, while ResetPayload
  // finds nothing to read for its first field.
  auto ep = v1::parse_command(empty->span());
  EXPECT_TRUE(v1::decode_payload<v1::Empty>(*ep).has_value());
  EXPECT_EQ(v1::decode_payload<v1::ResetPayload>(*ep).error(), Error::encoding(EncodingError::UnexpectedEnd));
}

TEST(Encoding, CobsRunsAndFullBuffer) {
  // 254 non-zero record bytes end as FF, the bytes, 01.
  v1::EdsPayload e{std::string(248, 'x'), 5, 7, 9};
  auto p = encode_payload(e);
  ASSERT_TRUE(p.has_value());
  // One code byte, 254 data bytes, a second code byte and the terminator make 257. The data fills
  // indices 1 to 254, which puts the second code at 255.
  ASSERT_EQ(p->size(), 1u + 254u + 1u + 1u);
  EXPECT_EQ((*p)[0], 0xFF);
  EXPECT_EQ((*p)[255], 0x01);
  EXPECT_EQ((*p)[256], 0x00);
  auto back = decode_stuffed<v1::EdsPayload>(p->span());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);

  // Largest text that fits, then one byte more.
  size_t fits = 0;
  // Grows the text until encoding fails. fits keeps the last accepted length, and the one accepted
  // failure is a full buffer, not some other fault.
  for (size_t n = 4000; n < 4100; ++n) {
    auto r = encode_payload(v1::EdsPayload{std::string(n, 'y'), 1, std::nullopt, 1});
    if (!r) {
      EXPECT_EQ(r.error(), Error::encoding(EncodingError::BufferFull));
      break;
    }
    EXPECT_LE(r->size(), 4096u);
    fits = n;
  }
  EXPECT_GT(fits, 4000u);
  // The text can never fill all 4096 bytes, since its length, the other fields, the COBS codes and
  // the terminator need room too.
  EXPECT_LT(fits, 4096u);
}

TEST(Encoding, SignedAndWideValuesRoundTrip) {
  pp::orvane::status::Commands s{{{-0.0f, INT32_MIN, 0}, {1e-30f, INT32_MAX, 255}, {0, -1, 1}}};
  auto p = encode_payload(s);
  auto r = decode_stuffed<pp::orvane::status::Commands>(p->span());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, s);
  // Count 1, rpm 0.0, steps INT32_MIN zigzagged to FF FF FF FF 0F, status 0.
  auto one = encode_payload(pp::orvane::status::Commands{{{0, INT32_MIN, 0}}});
  // The record is 01, four zeros for the float, FF FF FF FF 0F and a zero. COBS turns 01 and the
  // first zero into 02 01, the next three zeros into 01 each, and the five step bytes with the
  // last zero into 06 and those bytes. The final 01 is an empty run before the terminator.
  EXPECT_EQ(hex(one->span()), "02 01 01 01 01 06 FF FF FF FF 0F 01 00");
}

TEST(Syringe, InitializeWordAndStatusBits) {
  std::array<std::optional<bool>, 16> none{};
  EXPECT_EQ(tri::initialize::encode_optional_initialize(none), 0);
  std::array<std::optional<bool>, 16> mixed{};
  mixed[0] = true;
  mixed[1] = false;
  mixed[15] = true;
  // Index 0 is the highest bit and index 15 the lowest: 0x8000 + 1. An explicit false adds
  // nothing, just like an absent flag.
  EXPECT_EQ(tri::initialize::encode_optional_initialize(mixed), 0x8001);
  auto f = tri::initialize::decode_initialize(1);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(f[i], i == 15) << i;
  std::array<bool, 16> flags{};
  flags[3] = flags[9] = true;
  EXPECT_EQ(tri::initialize::decode_initialize(tri::initialize::encode_initialize(flags)), flags);

  // 0x4145 sets bits 0, 2, 6, 8 and 14. The valve position is read from the low four bits, plunger
  // mode from bits 4 and 5, pump status from 6 and 7, booted from 8, the error from 9 to 13 and
  // initialized from 14.
  tri::status::Command st{0x4145, 0, 0, 0};
  EXPECT_EQ(st.valve_position(), 5);
  EXPECT_EQ(st.plunger_mode(), 0);
  EXPECT_EQ(st.pump_status(), 1);
  EXPECT_TRUE(st.booted());
  EXPECT_EQ(st.c_series_error(), 0);
  EXPECT_TRUE(st.initialized());
  // Fills the error field completely and leaves bit 8 clear, so a mask that is one bit too wide or
  // misplaced shows up in booted.
  tri::status::Command err{uint16_t(0x1F << 9 | 2 << 4 | 3 << 6), 0, 0, 0};
  EXPECT_EQ(err.c_series_error(), 31);
  EXPECT_EQ(err.plunger_mode(), 2);
  EXPECT_EQ(err.pump_status(), 3);
  EXPECT_FALSE(err.booted());
}

TEST(Syringe, VelocityRule) {
  // 600 per minute is 10 per second, a hundredth of 1000, and a hundredth of 6000 steps is 60.
  // With 48000 steps the same rate gives 480.
  EXPECT_EQ(tri::ul_min_to_velocity(600.0f, 1000.0f, 0, 0), 60u);
  EXPECT_EQ(tri::ul_min_to_velocity(600.0f, 1000.0f, 2, 0), 480u);
  // Rates above the top speed are held at a limit that depends on the last two arguments.
  EXPECT_EQ(tri::ul_min_to_velocity(1e9f, 1000.0f, 0, 0), 6000u);
  EXPECT_EQ(tri::ul_min_to_velocity(1e9f, 1000.0f, 1, 1), 6000u);
  EXPECT_EQ(tri::ul_min_to_velocity(1e9f, 1000.0f, 2, 3), 48000u);
  EXPECT_EQ(tri::ul_min_to_velocity(-5.0f, 1000.0f, 0, 0), 0u);
  EXPECT_EQ(tri::ul_min_to_velocity(600.0f, 0.0f, 0, 0), 6000u);    // infinite rate saturates
  // Zero divided by zero has to be settled before the conversion, because turning a NaN into an
  // unsigned integer is undefined in C++.
  EXPECT_EQ(tri::ul_min_to_velocity(0.0f, 0.0f, 0, 0), 0u);         // not a number
  EXPECT_EQ(tri::ul_min_to_velocity(600.0f, 1000.0f, 0, 1), 480u);  // 48000 steps
}

TEST(StartParams, ChecksInOrder) {
  using cmd::pump::start::Command;
  namespace per = device::pump::peristaltic;
  namespace syr = device::pump::syringe;

  // Mode, status, rate units and finite units are all out of range here, and the error names the
  // mode, which shows that it is checked first.
  auto p = per::StartParams::try_from(Command{2, 9, 9, 1.0f, {}, uint8_t(9)});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), per::Error::invalid_mode(2));
  EXPECT_EQ(p.error().debug_string(), "InvalidMode(2)");

  // A finite value without units is accepted, and the units stay absent instead of taking a
  // default.
  auto stopped = per::StartParams::try_from(Command{1, 7, 4, 1.5f, 3.0f, std::nullopt});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->status, per::Status::Stopped);
  EXPECT_EQ(stopped->rate_units, per::RateUnits::MlHr);
  EXPECT_EQ(stopped->mode, device::pump::Mode::Finite);
  EXPECT_EQ(stopped->finite_value, 3.0f);
  EXPECT_FALSE(stopped->finite_units);

  auto fu = per::StartParams::try_from(Command{0, 1, 3, 1.0f, {}, uint8_t(7)});
  ASSERT_FALSE(fu.has_value());
  EXPECT_EQ(fu.error().debug_string(), "InvalidFiniteUnits(Some(7))");
  EXPECT_EQ(per::StartParams::try_from(Command{0, 2, 5, 1.0f, {}, {}}).error(), per::Error::invalid_rate_units(5));

  EXPECT_EQ(syr::StartParams::try_from(Command{0, 4, 0, 1.0f, {}, {}}).error(), syr::Error::invalid_status(4));
  // Rate unit 4 is valid for a peristaltic pump, as shown above, but not for a syringe pump: the
  // two families have separate code ranges.
  EXPECT_EQ(syr::StartParams::try_from(Command{0, 1, 4, 1.0f, {}, {}}).error(), syr::Error::invalid_rate_units(4));
  EXPECT_EQ(syr::StartParams::try_from(Command{0, 1, 0, 1.0f, {}, uint8_t(2)}).error(),
            syr::Error::invalid_finite_units(uint8_t(2)));
  auto ok = syr::StartParams::try_from(Command{1, 3, 3, 2.0f, 5.0f, uint8_t(1)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, syr::Status::Paused);
  EXPECT_EQ(ok->finite_units, syr::FiniteUnits::Ml);

  // Each wrapping level adds its own name to the debug text, so the message shows which pump
  // family the error came from.
  device::Error wrapped{device::pump::Error{syr::Error::invalid_status(4)}};
  EXPECT_EQ(wrapped.debug_string(), "Pump(Syringe(InvalidStatus(4)))");
  EXPECT_STREQ(per::display(per::Status::CounterClockwise), "counter-clockwise");
  EXPECT_STREQ(syr::display(syr::Status::Withdrawing), "withdrawing");
  EXPECT_STREQ(device::pump::display(device::pump::Mode::Finite), "finite");
  EXPECT_STREQ(per::debug_name(per::Status::CounterClockwise), "CounterClockwise");
}

TEST(Helpers, ListsTffConversionIconsAndEndianRead) {
  // A command list starts with one empty slot per channel, to be filled by position. A status list
  // has no optional entries, so it starts empty and only reserves the space.
  EXPECT_EQ(cmd::pump::start::Commands::new_list(3).entries.size(), 3u);
  EXPECT_FALSE(cmd::pump::start::Commands::new_list(3).entries[2].has_value());
  auto report = cmd::pump::status::Commands::new_list(3);
  EXPECT_TRUE(report.entries.empty());
  EXPECT_GE(report.entries.capacity(), 3u);

  namespace tff = cmd::types::systems::tff;
  tff::set_config::PumpSetConfig pump{*Text<32>::from("Feed"), cmd::pump::peristaltic::stat::Command{1.0f, {}, {}},
                                      std::nullopt};
  // A single pump's config becomes lists of one entry. The absent scaling still gets an empty
  // entry, so both lists keep the same length.
  auto mf = pump.to_masterflex_set_config();
  EXPECT_EQ(mf.name->view(), "Feed");
  ASSERT_EQ(mf.stat.entries.size(), 1u);
  EXPECT_EQ(mf.stat.entries[0]->tubing_length_mm, 1.0f);
  ASSERT_EQ(mf.scaling.entries.size(), 1u);
  EXPECT_FALSE(mf.scaling.entries[0].has_value());
  EXPECT_FALSE(Text<32>::from(std::string(33, 'n')));

  EXPECT_EQ(device::temperature::icon_from_code(2), device::temperature::Icon::Inline);
  EXPECT_FALSE(device::temperature::icon_from_code(3));

  // A known unit code gives its conversion factor and an unknown one gives nothing, so a caller
  // cannot mistake it for a factor of 1.
  EXPECT_EQ(cmd::balance::status::grams_per_unit(3), 1000.0f);
  EXPECT_FALSE(cmd::balance::status::grams_per_unit(6));
  EXPECT_EQ(cmd::pressure::transducer::status::torr_per_unit(2), 760.0f);
  EXPECT_FALSE(cmd::pressure::transducer::status::torr_per_unit(5));

  std::vector<uint8_t> b = {0x12, 0x34, 0x56};
  // The span must have exactly the size of the type: three bytes are refused for an int16_t, as
  // are four for a double further down.
  EXPECT_FALSE(endian::from_be_bytes<int16_t>(b));
  EXPECT_EQ(endian::from_be_bytes<int16_t>(std::span(b).first(2)), 0x1234);
  EXPECT_EQ(endian::from_le_bytes<int16_t>(std::span(b).first(2)), 0x3412);
  // Read little-endian this is 0x41200000, or 1.25 * 8.
  std::vector<uint8_t> f = {0x00, 0x00, 0x20, 0x41};
  EXPECT_EQ(endian::from_le_bytes<float>(f), 10.0f);
  EXPECT_FALSE(endian::from_le_bytes<double>(f));
}

}  // namespace

}  // namespace payload_test
