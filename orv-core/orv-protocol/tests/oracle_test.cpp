// The C++ writer and reader agree with an independent Python encoder and
// decoder on a table of payloads, in both directions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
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

namespace oracle_test {

namespace {

using namespace orv_protocol;
namespace cmd = orv_protocol::command;
namespace v1 = orv_protocol::protocol::v1;
namespace pp = cmd::types::pump::peristaltic;
namespace tri = cmd::types::pump::syringe::tricontinent;
namespace od = cmd::types::optical_density::orvane;
namespace tff = cmd::types::systems::tff;

// One row of the table. The name joins the C++ side to the Python side, and the closure hides the
// payload type, so that rows of different payload types fit in one vector.
struct Case {
  std::string name;
  std::vector<uint8_t> frame;                                // C++ writer
  std::function<bool(const std::vector<uint8_t>&)> decodes;  // C++ reader
};

// Builds a row from one value: encodes it, wraps it in a v1 frame for the given id and command,
// and copies the frame's bytes out, because the frame object ends with this call.
template <class T>
Case make(std::string name, uint8_t id, uint16_t command, T value) {
  auto p = encode_payload(value);
  EXPECT_TRUE(p.has_value()) << name;
  auto f = std::move(*p).to_v1_protocol(id, command);
  EXPECT_TRUE(f.has_value()) << name;
  // The closure keeps its own copies of id, command and value, so it stays usable after make
  // returns. It does not use name, which has been moved into the row by then.
  return {std::move(name), std::vector<uint8_t>(f->data(), f->data() + f->size()),
          [=](const std::vector<uint8_t>& bytes) {
            auto parsed = v1::parse_command(bytes);
            // The header has to match as well: a frame with the right payload under another id or
            // command counts as a failure.
            if (!parsed || parsed->markers.device_id != id || parsed->markers.command != command) return false;
            auto r = v1::decode_payload<T>(*parsed);
            return r && *r == value;
          }};
}

// The dereference needs a literal of at most 32 bytes, since from gives an empty result for longer
// text.
Text<32> t32(const char* s) { return *Text<32>::from(s); }

// Each row needs a counterpart of the same name and values in the Python script. The test pairs
// rows by name and compares the two counts, so a case added on one side alone fails.
std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back(make("eds", 0, 0, v1::EdsPayload{"peristaltic_pump", 0xDEADBEEF, 7, 1000}));
  // The record is exactly 254 bytes without a zero: two length bytes for 248, the text, one byte
  // for 5, a presence byte and 7, and one byte for 9. That is the longest run a single COBS code
  // can describe.
  c.push_back(make("eds_254_run", 9, 0, v1::EdsPayload{std::string(248, 'x'), 5, 7, 9}));
  std::string long_type;
  // Ends at 4000 zero-free bytes, so COBS has to split the text over many full runs.
  for (int i = 0; i < 400; ++i) long_type += "abcdefghij";
  c.push_back(make("eds_long", 9, 0, v1::EdsPayload{long_type, 65536, std::nullopt, 65535}));
  c.push_back(make("reset", 255, 8, v1::ResetPayload{true, 5000}));
  c.push_back(make("id_assignment", 12, 7, v1::IdAssignmentPayload{12, 123456789, 1}));

  cmd::pump::start::Commands start;
  for (int ch = 0; ch < 12; ++ch) {
    // Channels 3, 7 and 11 stay empty, so absent entries lie both between present ones and at the
    // end of the list.
    if (ch % 4 == 3) {
      start.entries.push_back(std::nullopt);
      continue;
    }
    // Multiples of 0.5 and 2.25 this small are exact in binary, so both languages arrive at the
    // same float bits without rounding.
    cmd::pump::start::Command e{uint8_t(ch % 2),  uint8_t(1 + ch % 2), uint8_t(ch % 5),
                                0.5f * float(ch), std::nullopt,        std::nullopt};
    // Channel 3 has already been skipped, so 0, 6 and 9 get the finite fields; channel 9 carries
    // 20.25 with units 2. Channel 0 carries zeros that are present, which must stay distinct from
    // absent fields.
    if (ch % 3 == 0) {
      e.finite_value = 2.25f * float(ch);
      e.finite_units = uint8_t(ch % 7);
    }
    start.entries.push_back(e);
  }
  c.push_back(make("start_12", 3, 256, start));
  c.push_back(
      make("stop", 3, 257,
           cmd::pump::stop::Commands{{cmd::pump::stop::Command{1}, std::nullopt, cmd::pump::stop::Command{1}}}));
  c.push_back(make("change_speed", 3, 258,
                   cmd::pump::change_speed::Commands{{std::nullopt, cmd::pump::change_speed::Command{4, 0.5f}}}));
  // 1e300 is out of range for a float, so this row fails if either side narrows the first field to
  // 32 bits.
  c.push_back(
      make("pump_status", 3, 6, cmd::pump::status::Commands{{{1.5, 2.0f, 1}, {0.0, -1.0f, 0}, {1e300, 3.5f, 2}}}));

  pp::orvane::set_config::Commands ocfg;
  ocfg.name = t32("Pump A");
  ocfg.stat.entries = {cmd::pump::peristaltic::stat::Command{100.0f, std::nullopt, 20.5f}, std::nullopt};
  ocfg.scaling.entries = {pp::orvane::scaling::Command{std::nullopt, 200.0f, 1.0f}};
  c.push_back(make("orvane_set_config", 4, 1, ocfg));
  c.push_back(make("orvane_calc_frequency", 4, 259,
                   pp::orvane::calc_frequency::Commands{{pp::orvane::calc_frequency::Command{0}, std::nullopt,
                                                         pp::orvane::calc_frequency::Command{255}}}));
  // INT32_MIN and INT32_MAX are the extremes of the zigzag mapping: they become 0xFFFFFFFF and
  // 0xFFFFFFFE, five varint bytes each, while -3 becomes 5.
  c.push_back(make("orvane_status", 4, 6,
                   pp::orvane::status::Commands{{{60.0f, -3, 1}, {-1.0f, INT32_MIN, 2}, {0.0f, INT32_MAX, 0}}}));

  pp::masterflex::set_config::Commands mcfg;
  mcfg.stat.entries = {std::nullopt};
  // The serial number has 16 characters and fills its Text<16> completely.
  mcfg.scaling.entries = {pp::masterflex::scaling::Command{*Text<16>::from("SN-0123456789ABC"), 1000.0f, 0.0f, 4000.0f,
                                                           150.0f, 986.0f, 7.5f, 3961.0f, 150.0f}};
  c.push_back(make("masterflex_set_config", 5, 1, mcfg));
  c.push_back(
      make("masterflex_set_calibration", 5, 260,
           pp::masterflex::set_calibration::Commands{{pp::masterflex::set_calibration::Command{1, 1, 148.5f},
                                                      pp::masterflex::set_calibration::Command{0, 0, std::nullopt}}}));

  tri::set_config::Commands tcfg;
  // The two escaped bytes are one UTF-8 character. The length prefix counts bytes, so it is 10
  // here although the text has 9 characters.
  tcfg.name = t32("Syringe \xC2\xB5");
  tcfg.stat.entries = {cmd::pump::syringe::stat::Command{60.0f, 14.5f, t32("glass"), 5000.0f, uint8_t(3)},
                       std::nullopt};
  // The second entry is present and only its field is absent, a state that must not collapse into
  // a missing entry.
  tcfg.config.entries = {tri::config::Command{uint8_t(2)}, tri::config::Command{std::nullopt}};
  c.push_back(make("tricontinent_set_config", 6, 1, tcfg));
  c.push_back(
      make("tricontinent_status", 6, 6, tri::status::Commands{{{0x4145, 12.5f, 100.0f, UINT32_MAX}, {0, 0, 0, 0}}}));
  // 32768 is bit 15 alone, which the initialize word uses for index 0.
  c.push_back(make("initialize", 6, 261, tri::initialize::Commands{32768}));
  c.push_back(make("set_plunger", 6, 260, tri::set_plunger::Commands{{tri::set_plunger::Command{2}, std::nullopt}}));
  c.push_back(make("rotary_set_position", 6, 259,
                   cmd::valve::rotary::set_position::Commands{
                       {cmd::valve::rotary::set_position::Command{3, std::nullopt}, std::nullopt,
                        cmd::valve::rotary::set_position::Command{5, uint8_t(1)}}}));

  c.push_back(
      make("balance_status", 7, 6,
           cmd::balance::status::Commands{{{12.5f, uint8_t(0)}, {std::nullopt, std::nullopt}, {3.0f, std::nullopt}}}));
  c.push_back(
      make("balance_tare", 7, 257, cmd::balance::tare::Commands{{std::nullopt, cmd::balance::tare::Command{1}}}));
  c.push_back(make("pressure_status", 8, 6, cmd::pressure::transducer::status::Commands{{{760.0f, uint8_t(0)}}}));
  c.push_back(make("ph_status", 9, 6, cmd::ph::status::Commands{{{7.25f}, {std::nullopt}}}));
  c.push_back(
      make("ph_set_calibration", 9, 256,
           cmd::ph::set_calibration::Commands{{std::nullopt, cmd::ph::set_calibration::Command{7.0f}, std::nullopt}}));
  c.push_back(make("od_status", 10, 6, cmd::optical_density::status::Commands{{{std::nullopt, 0.75f, 12.0f}}}));

  od::set_config::Commands ocf;
  ocf.name = t32("OD");
  od::config::StoredConfig s;
  float x = 0.25f;
  for (auto& set : s.sets)
    for (auto& p : set.points) {
      // Each point takes three consecutive values and the next starts three higher: 0.25, 1.25,
      // 2.25, then 3.25 and so on. All values differ, so a swapped set, point or field changes the
      // bytes.
      p = {x, x + 1, x + 2};
      x += 3;
    }
  ocf.stored_config = s;
  // Only two points are assigned, with different gaps: the first lacks its middle value, the
  // second its first two.
  od::config::CalibrationPointUpdate u;
  u.sets[0][1] = od::config::OptionalCalibrationPoint{1.0f, std::nullopt, 2.0f};
  u.sets[2][4] = od::config::OptionalCalibrationPoint{std::nullopt, std::nullopt, 9.5f};
  ocf.point_update = u;
  c.push_back(make("od_set_config", 10, 1, ocf));

  c.push_back(make("pinch_set_position", 11, 256,
                   cmd::valve::pinch::set_position::Commands{{cmd::valve::pinch::set_position::Command{0.25f}}}));
  c.push_back(make("pinch_status", 11, 6, cmd::valve::pinch::status::Commands{{{1.0f}, {0.0f}}}));
  // Exactly 32 bytes but 30 characters, because two of the characters take two bytes each; the
  // limit of Text<32> applies to bytes.
  c.push_back(make("common_set_config", 12, 1,
                   cmd::types::common::set_config::Commands{t32("W\xC3\xA4ge \xC2\xB5 12345678901234567890123")}));
  c.push_back(
      make("test_set_roc", 13, 257,
           cmd::types::test_device::set_roc::Commands{{cmd::types::test_device::set_roc::Command{65535}, std::nullopt,
                                                       cmd::types::test_device::set_roc::Command{0}}}));
  c.push_back(make("test_status", 13, 6, cmd::types::test_device::status::Commands{{{7, UINT32_MAX}, {0, 0}}}));

  tff::set_config::Commands tsc;
  tsc.pumps[1] = tff::set_config::PumpSetConfig{
      t32("Buffer"), cmd::pump::peristaltic::stat::Command{10.0f, std::nullopt, std::nullopt}, std::nullopt};
  tsc.balance = tff::set_config::BalanceSetConfig{t32("Balance")};
  // The valve config is present while its name is absent, unlike pumps[0], which is not assigned
  // at all.
  tsc.pinch_valve = tff::set_config::PinchValveSetConfig{std::nullopt};
  c.push_back(make("tff_set_config", 14, 1, tsc));

  tff::action::Commands ta;
  ta.pumps[0] = tff::action::PumpAction{tff::action::PumpActionKind::Start,
                                        cmd::pump::start::Command{0, 1, 3, 10.0f, {}, {}}};
  ta.pumps[1] = tff::action::PumpAction{tff::action::PumpActionKind::Stop, std::nullopt};
  ta.balances = {std::nullopt, tff::action::BalanceActionKind::Tare, tff::action::BalanceActionKind::Zero};
  ta.pinch_valve = tff::action::PinchValveAction{tff::action::PinchValveActionKind::SetPosition, 0.5f};
  c.push_back(make("tff_action", 14, 256, ta));

  tff::status::Commands ts;
  ts.pumps[0] = cmd::pump::status::Command{1.5, 2.0f, 1};
  ts.balances[1] = cmd::balance::status::Command{12.5f, uint8_t(0)};
  ts.pressure_transducers[0] = cmd::pressure::transducer::status::Command{1.0f, uint8_t(1)};
  c.push_back(make("tff_status", 14, 6, ts));
  return c;
}

// Runs the Python script through the shell and returns what it prints. The arguments are passed as
// written, so they must not need quoting. If the process cannot be started the result is empty,
// and the count checks in the test then fail.
std::string run(const std::string& args) {
  const std::string cmdline = std::string("python3 ") + ORV_TEST_DIR + "/py/protocol_oracle.py " + args;
  FILE* p = popen(cmdline.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the script to end and gives its exit status. It comes after the read loop, so
  // the script can finish writing before the pipe closes.
  EXPECT_EQ(pclose(p), 0) << cmdline;
  return out;
}

TEST(PythonOracle, AgreesWithWriterAndReader) {
  std::map<std::string, std::string> py;
  std::istringstream in(run("emit"));
  // Splits on whitespace, so neither a case name nor a frame may contain a space.
  for (std::string name, frame; in >> name >> frame;) py[name] = frame;

  auto table = cases();
  // Together with the lookup by name below, equal counts mean that neither side has a case the
  // other lacks, as long as the table's names are unique.
  ASSERT_EQ(py.size(), table.size());

  // mkstemp replaces the six X characters in place, so this must be a writable array. It also
  // creates the file; the descriptor is closed at once because only the path is needed.
  char path[] = "/tmp/orv_protocol_oracle_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner block closes the stream, and so flushes it, before Python opens the file.
    std::ofstream out(path);
    for (const auto& c : table) {
      ASSERT_TRUE(py.count(c.name)) << c.name;
      std::string mine;
      for (uint8_t b : c.frame) {
        char h[3];
        // Lowercase without spaces, as the comparison with the script's text needs; hex() from the
        // test helpers would give uppercase with spaces.
        std::snprintf(h, sizeof h, "%02x", b);
        mine += h;
      }
      // Python writer == C++ writer, and the C++ reader reads Python's frame.
      EXPECT_EQ(mine, py[c.name]) << c.name;
      std::vector<uint8_t> bytes;
      // Rebuilds the bytes from Python's text and not from c.frame, so the reader is tested on
      // foreign output even when the two texts differ.
      for (size_t i = 0; i + 1 < py[c.name].size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(py[c.name].substr(i, 2), nullptr, 16)));
      EXPECT_TRUE(c.decodes(bytes)) << c.name;
      out << c.name << ' ' << mine << '\n';
    }
  }
  // The Python reader reads the C++ frames.
  std::string report = run(std::string("check ") + path);
  // The script has ended by now, since run waits for it, so the file is no longer in use.
  std::remove(path);
  std::istringstream rep(report);
  size_t ok = 0;
  for (std::string line; std::getline(rep, line);) {
    if (line.rfind("checked", 0) == 0) continue;
    EXPECT_NE(line.find(" ok"), std::string::npos) << line;
    // Counts failed lines too. The check above judges each line, and the final count catches a
    // report that stops early.
    ++ok;
  }
  EXPECT_EQ(ok, table.size());
}

}  // namespace

}  // namespace oracle_test
