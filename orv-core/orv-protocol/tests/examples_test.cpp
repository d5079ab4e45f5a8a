// Every documented example byte sequence: records, stuffed payloads and frames.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orv_protocol/command/pump.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "orv_protocol/command/systems.hpp"
#include "orv_protocol/command/types/pump_peristaltic.hpp"
#include "orv_protocol/command/types/pump_syringe.hpp"
#include "orv_protocol/command/valve.hpp"
#include "orv_protocol/protocol/v1.hpp"
#include "test_util.hpp"

namespace examples_test {

namespace {

using namespace orv_protocol;
namespace cmd = orv_protocol::command;
namespace v1 = orv_protocol::protocol::v1;

// One row of the table: the bytes are produced when the row is built, while the reading back waits
// until the test calls it.
struct Example {
  std::string name;
  std::string want;                  // expected bytes, hex
  std::vector<uint8_t> got;          // what the writer produced
  std::function<bool()> reads_back;  // the reader gives the value back from `want`
};

std::vector<uint8_t> unstuffed(const data::Data& payload) {
  std::vector<uint8_t> out(payload.size());
  // The last byte is the zero terminator, which the decoder would reject as a code. The payload
  // must therefore not be empty. A failed decode gives an empty vector, which then shows up as a
  // mismatch.
  auto n = codec::cobs_decode(payload.data(), payload.size() - 1, out.data());
  out.resize(n.value_or(0));
  return out;
}

// Raw record bytes (before COBS), optionally only the tail after `skip` bytes.
template <class T>
Example record(std::string name, T value, std::string want, std::string prefix = "") {
  auto p = encode_payload(value);
  std::vector<uint8_t> got = p ? unstuffed(*p) : std::vector<uint8_t>{};
  auto pre = unhex(prefix);
  bool prefix_ok = got.size() >= pre.size() && std::equal(pre.begin(), pre.end(), got.begin());
  // The prefix is cut off only if it matches. Otherwise got keeps all its bytes and the comparison
  // with want fails, showing the wrong start.
  if (prefix_ok) got.erase(got.begin(), got.begin() + static_cast<long>(pre.size()));
  // The reader needs a complete record, so the prefix is put back in front of the expected tail.
  auto full = pre;
  auto w = unhex(want);
  full.insert(full.end(), w.begin(), w.end());
  return {std::move(name), std::move(want), std::move(got), [value, full] {
            auto r = decode_record<T>(full);
            return r && *r == value;
          }};
}

// Stuffed payload bytes, terminator included.
template <class T>
Example payload(std::string name, T value, std::string want) {
  auto p = encode_payload(value);
  std::vector<uint8_t> got = p ? std::vector<uint8_t>(p->data(), p->data() + p->size()) : std::vector<uint8_t>{};
  // want is copied, not moved, because the lambda captures it afterwards and initializers in
  // braces run from left to right.
  return {std::move(name), want, std::move(got), [value, want] {
            auto r = decode_stuffed<T>(unhex(want));
            return r && *r == value;
          }};
}

// payload_hex is the stuffed payload with its terminator, since the frame writer adds only the
// header. It must also be spelled just as hex() prints it, because the read-back compares the two
// as text.
Example frame(std::string name, uint8_t id, uint16_t command, std::string payload_hex, std::string want) {
  auto d = data::Data::from_slice(unhex(payload_hex));
  auto f = std::move(*d).to_v1_protocol(id, command);
  std::vector<uint8_t> got = f ? std::vector<uint8_t>(f->data(), f->data() + f->size()) : std::vector<uint8_t>{};
  return {std::move(name), want, std::move(got), [=] {
            auto r = v1::parse_command(unhex(want));
            if (!r) return false;
            // The marker's range takes in the terminator, so the payload read back equals
            // payload_hex in full.
            auto p = r->markers.get_payload(r->buffer.span());
            return r->markers.device_id == id && r->markers.command == command && r->markers.message_id == 0 && p &&
                   hex(*p) == payload_hex;
          }};
}

// Gives each float a different value, starting at 0.25 and rising by 1, so a swapped or lost point
// would change the record. These values are exact in binary.
cmd::types::optical_density::orvane::config::StoredConfig sample_stored() {
  cmd::types::optical_density::orvane::config::StoredConfig s;
  float x = 0.25f;
  for (auto& set : s.sets)
    for (auto& p : set.points) {
      p = {x, x + 1, x + 2};
      x += 3;
    }
  return s;
}

std::vector<Example> examples() {
  using cmd::pump::start::Command;
  std::vector<Example> t;
  // Frames.
  t.push_back(frame("frame id 3 cmd 257 empty", 3, 257, "01 00", "01 03 01 01 01 07 01 01 03 01 08 01 00"));
  // The sum passes 255 here and uses the high checksum byte: 1 + 255 + 3 + 1 + 6 + 1 = 267, or
  // 0x010B, written as 01 01 0B. Neither byte is zero, so no flag is set.
  t.push_back(frame("frame id 255 status request", 255, 6, "01 00", "01 FF 03 01 06 07 01 01 01 01 0B 01 00"));
  t.push_back(frame("frame id 255 emergency stop", 255, 10, "01 00", "01 FF 03 01 0A 07 01 01 01 01 0F 01 00"));
  t.push_back(
      frame("frame id 5 cmd 256 low byte flagged", 5, 256, "02 07 00", "01 05 05 01 01 07 01 01 03 01 16 02 07 00"));
  // No record bytes still leave one COBS group: code 01 for an empty run, then the terminator.
  t.push_back(payload("empty record", v1::Empty{}, "01 00"));

  // Pump motion.
  cmd::pump::start::Commands start{{Command{0, 1, 3, 10.0f, {}, {}}, std::nullopt}};
  // 02 is the number of channels and 01 marks the first as present. Then come 00 01 03, the float
  // 10 as 00 00 20 41, two absent options, and 00 for the absent second channel.
  t.push_back(record("start list record", start, "02 01 00 01 03 00 00 20 41 00 00 00"));
  // Each zero of the record above closes a group, so 02 01 00 becomes 03 02 01. Six zeros make
  // seven groups, and the final 00 is the terminator.
  t.push_back(payload("start list payload", start, "03 02 01 03 01 03 01 03 20 41 01 01 01 00"));
  cmd::pump::stop::Commands stop{{cmd::pump::stop::Command{1}, std::nullopt}};
  t.push_back(record("stop list record", stop, "02 01 01 00"));
  t.push_back(payload("stop list payload", stop, "04 02 01 01 01 00"));
  // The prefix 01 is the list length; the 01 that opens the tail marks the entry as present.
  t.push_back(record("change_speed entry",
                     cmd::pump::change_speed::Commands{{cmd::pump::change_speed::Command{4, 0.5f}}},
                     "01 04 00 00 00 3F", "01"));
  // Entries of this list have no presence byte: right after the length come the double 1.5, the
  // float 2 and the last byte.
  t.push_back(record("pump status first channel", cmd::pump::status::Commands{{{1.5, 2.0f, 1}}},
                     "00 00 00 00 00 00 F8 3F 00 00 00 40 01", "01"));

  // Peristaltic.
  t.push_back(record("peristaltic stat one entry",
                     cmd::pump::peristaltic::stat::Commands{
                         {cmd::pump::peristaltic::stat::Command{100.0f, std::nullopt, std::nullopt}}},
                     "01 01 01 00 00 C8 42 00 00"));
  namespace orvane = cmd::types::pump::peristaltic::orvane;
  t.push_back(record("orvane set_config empty record", orvane::set_config::Commands{}, "00 00 00"));
  // Three zero bytes split the record into four empty groups, each written as 01.
  t.push_back(payload("orvane set_config empty payload", orvane::set_config::Commands{}, "01 01 01 01 00"));
  // Signed integers are zigzag coded, so -3 becomes 5.
  t.push_back(record("orvane status entry", orvane::status::Commands{{orvane::status::Command{60.0f, -3, 1}}},
                     "00 00 70 42 05 01", "01"));

  // Syringe.
  namespace tri = cmd::types::pump::syringe::tricontinent;
  std::array<std::optional<bool>, 16> flag0{};
  flag0[0] = true;
  // The word is 0x8000. As a varint with seven bits per byte, lowest first, it takes three bytes:
  // 80 80 02, where 2 << 14 is 32768.
  t.push_back(record("initialize flag 0 is the top bit",
                     tri::initialize::Commands{tri::initialize::encode_optional_initialize(flag0)}, "80 80 02"));
  std::array<std::optional<bool>, 16> flag15{};
  flag15[15] = true;
  t.push_back(record("initialize flag 15 is bit 0",
                     tri::initialize::Commands{tri::initialize::encode_optional_initialize(flag15)}, "01"));

  // Sensors and valves.
  t.push_back(record("empty command list", cmd::balance::tare::Commands{}, "00"));
  t.push_back(record("two channels, second present",
                     cmd::balance::tare::Commands{{std::nullopt, cmd::balance::tare::Command{1}}}, "02 00 01 01"));
  t.push_back(record("ph calibration null entry", cmd::ph::set_calibration::Commands{{std::nullopt}}, "00", "01"));
  t.push_back(record("ph calibration value 7",
                     cmd::ph::set_calibration::Commands{{cmd::ph::set_calibration::Command{7.0f}}}, "01 01 00 00 E0 40",
                     "01"));
  // 65535 is the largest uint16_t and needs three varint bytes: 127 + (127 << 7) + (3 << 14).
  t.push_back(record("test device set_roc 65535",
                     cmd::types::test_device::set_roc::Commands{{cmd::types::test_device::set_roc::Command{65535}}},
                     "FF FF 03", "01 01"));
  namespace od = cmd::types::optical_density::orvane;
  od::set_config::Commands od_cfg;
  od_cfg.stored_config = sample_stored();
  {
    // Only the length is compared for this record; 180 bytes are 45 floats of four bytes.
    auto p = encode_payload(od_cfg);
    auto raw = unstuffed(*p);
    // name absent, presence byte, 180 bytes of floats, point_update absent.
    EXPECT_EQ(raw.size(), 1u + 1u + 180u + 1u);
  }

  // Systems.
  namespace tff = cmd::types::systems::tff;
  t.push_back(record("tff set_config all absent", tff::set_config::Commands::new_record(), "00 00 00 00 00 00"));
  tff::action::Commands stop_buffer;
  stop_buffer.pumps[1] = tff::action::PumpAction{tff::action::PumpActionKind::Stop, std::nullopt};
  // The first 00 is the absent pump 0. Pump 1 follows as 01 for present, 01 for Stop and 00 for
  // its absent value; the remaining zeros are absent fields.
  t.push_back(record("tff action stop of buffer pump", stop_buffer, "00 01 01 00 00 00 00 00 00 00 00 00"));
  return t;
}

TEST(Examples, WriterAndReaderMatchEveryDocumentedSequence) {
  for (const auto& e : examples()) {
    // EXPECT lets the loop go on after a mismatch, so one run names every failing example. Writer
    // and reader are checked apart, so a mistake they share cannot hide.
    EXPECT_EQ(hex(e.got), e.want) << e.name;
    EXPECT_TRUE(e.reads_back()) << e.name;
  }
}

}  // namespace

}  // namespace examples_test
