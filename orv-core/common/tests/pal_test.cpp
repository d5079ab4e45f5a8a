// The peripheral section: configured devices to and from create-device messages.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "common/system/pal_messages.hpp"
#include "common/system/system_settings.hpp"
#include "common/system/toml.hpp"
#include "orv_test/temp_dir.hpp"

namespace pal_test {

namespace cfg = rpi_hal::interface::config;
namespace pal = common::system::pal;
using rpi_hal::interface::messages::CreateDeviceMessage;
using rpi_hal::periphs::mio::MioIndex;
using rpi_hal::periphs::uart::UartIndex;
using Calibration = hal_drivers::pump::peristaltic::masterflex::config::MioConfig;
using namespace std::chrono_literals;

using orv_test::slurp;
using orv_test::TempDir;

namespace {

// A device from its JSON form {"name", "type", "settings", "config"}.
pal::PalDevice device(const char* text) {
  const auto j = nlohmann::json::parse(text);
  pal::PalDevice d;
  // The name is required, and at() throws without it. The other three are set only when their key
  // exists, so an absent value stays distinct from an explicit null.
  d.name = j.at("name");
  if (j.contains("type")) d.type = j["type"].get<std::string>();
  if (j.contains("settings")) d.settings = j["settings"];
  if (j.contains("config")) d.config = j["config"];
  return d;
}

// Leaving out the calibration means the default one, which is also what the conversion falls back
// to when a device's config can't be read.
CreateDeviceMessage mio(MioIndex i, cfg::MioSettings s, Calibration c = {}) {
  return {255, "pump", cfg::MioConfig{s, c, i}};
}

// Absent options and options with every field empty are different messages; o tells them apart,
// and many rows below depend on it.
CreateDeviceMessage uart(UartIndex i, std::optional<cfg::UartOpenOptions> o,
                         std::optional<nlohmann::json> config = std::nullopt) {
  return {255, "pump", cfg::UartConfig{"pp6", std::move(o), std::move(config), i}};
}

// Either argument may be empty, since both RS-485 fields are optional.
cfg::UartOpenOptions rs485(std::optional<bool> termination, std::optional<std::chrono::nanoseconds> d) {
  cfg::UartOpenOptions o;
  o.mode = cfg::Rs485Config{termination, d};
  return o;
}

// Given in the order event interval, update interval, averaging samples. It stands in for settings
// that are missing or unreadable as a whole, not for single absent fields.
const cfg::MioSettings kDefaultTiming{50, 100, 10};

}  // namespace

TEST(PalMessage, DevicesToMessagesTable) {
  // Only this value is changed, because the other seven points in the matching row equal the
  // defaults.
  Calibration ints;  // integer point values read as floats
  ints.rx_adc_ml_min_value_high = 140.0f;
  // Expected by two rows, one with the options as an object and one as an array in field order;
  // both forms must read the same.
  cfg::UartOpenOptions full;
  full.baud = 9600;
  full.parity = cfg::Parity::Even;
  full.data_bits = 8;
  full.stop_bits = 1;
  full.mode = cfg::Rs232Config{cfg::Rs232Mode::Slow};
  // One row: the peripheral key, the device as JSON, and either the message or the exact error
  // text.
  struct Case {
    const char* key;
    const char* device;
    std::variant<CreateDeviceMessage, const char*> expected;  // message or error text
  };
  // An empty settings object leaves all three timings unset, while missing settings give the
  // defaults. An array must have the exact length, 0 averaging samples are refused, and 65536 is
  // one more than 16 bits hold. For durations, whole seconds in nanos are carried over: 2 s and
  // 3000000001 ns give 5 s and 1 ns. With secs at 18446744073709551615, the carry from 1000000000
  // ns overflows, and the options are dropped. An unknown key is ignored among the options but
  // refused inside a duration.
  const Case cases[] = {
      // Analog channels: the type is not looked at; unreadable values fall back.
      {"mio1", R"({"name": "pump", "type": "pp6"})", mio(MioIndex::One, kDefaultTiming)},
      {"mio1", R"({"name": "pump", "settings": {}})", mio(MioIndex::One, {})},
      {"mio0", R"({"name": "pump", "settings": [20, null, 4]})", mio(MioIndex::Zero, {20, std::nullopt, 4})},
      {"mio2", R"({"name": "pump", "settings": [20, null]})", mio(MioIndex::Two, kDefaultTiming)},
      {"mio2", R"({"name": "pump", "settings": {"rx_averaging_samples": 0}})", mio(MioIndex::Two, kDefaultTiming)},
      {"mio2", R"({"name": "pump", "settings": {"event_interval_ms": 65536}})", mio(MioIndex::Two, kDefaultTiming)},
      {"mio0",
       R"({"name": "pump", "config": {"rx_adc_ml_min_value_high": 140, "rx_adc_ml_min_value_low": 7.6,
           "rx_adc_read_value_high": 3961, "rx_adc_read_value_low": 986, "tx_adc_ml_min_value_high": 150,
           "tx_adc_ml_min_value_low": 0, "tx_adc_write_value_high": 4000, "tx_adc_write_value_low": 1000}})",
       mio(MioIndex::Zero, kDefaultTiming, ints)},
      {"mio0",
       R"({"name": "pump", "config": {"rx_adc_ml_min_value_high": 140, "rx_adc_ml_min_value_low": 7.6,
           "rx_adc_read_value_high": 3961, "rx_adc_read_value_low": 986, "tx_adc_ml_min_value_high": 150,
           "tx_adc_ml_min_value_low": 0, "tx_adc_write_value_high": 4000}})",
       mio(MioIndex::Zero, kDefaultTiming)},
      // UARTs: a type is needed; unreadable options are dropped, the driver config passed through.
      {"uart2", R"({"name": "pump"})", "InvalidPeriph: "},
      {"uart2", R"({"name": "pump", "settings": {"baud": 9600}})", "InvalidPeriph: "},
      {"uart3", R"({"name": "pump", "type": "pp6", "settings": "fast"})", uart(UartIndex::Three, std::nullopt)},
      {"uart5", R"({"name": "pump", "type": "pp6", "settings": {}, "config": [1, {"a": 2}]})",
       uart(UartIndex::Five, cfg::UartOpenOptions{}, nlohmann::json::parse(R"([1, {"a": 2}])"))},
      {"uart4",
       R"({"name": "pump", "type": "pp6", "settings": {"baud": 9600, "parity": "even", "data_bits": 8,
           "stop_bits": 1, "mode": {"Rs232": {"mode": "slow"}}, "other": 1}})",
       uart(UartIndex::Four, full)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": [9600, "even", 8, 1, {"Rs232": ["slow"]}]})",
       uart(UartIndex::Four, full)},
      {"uart4",
       R"({"name": "pump", "type": "pp6", "settings": {"mode": {"Rs485": {"after_transmit_delay": {"secs": 0, "nanos": 1500000000}}}}})",
       uart(UartIndex::Four, rs485(std::nullopt, 1500ms))},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"mode": {"Rs485": [true, [2, 3000000001]]}}})",
       uart(UartIndex::Four, rs485(true, 5s + 1ns))},
      {"uart4",
       R"({"name": "pump", "type": "pp6", "settings": {"mode": {"Rs485": {"after_transmit_delay": {"secs": 18446744073709551615, "nanos": 1000000000}}}}})",
       uart(UartIndex::Four, std::nullopt)},
      {"uart4",
       R"({"name": "pump", "type": "pp6", "settings": {"mode": {"Rs485": {"after_transmit_delay": {"secs": 1, "nanos": 0, "millis": 3}}}}})",
       uart(UartIndex::Four, std::nullopt)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"mode": {"Rs232": {}, "Rs485": {}}}})",
       uart(UartIndex::Four, std::nullopt)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"mode": {}}})", uart(UartIndex::Four, std::nullopt)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"mode": "Rs232"}})",
       uart(UartIndex::Four, std::nullopt)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"parity": "Even"}})",
       uart(UartIndex::Four, std::nullopt)},
      // Enumerations take their lower-case text only, never the map form.
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"parity": {"even": null}}})",
       uart(UartIndex::Four, std::nullopt)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"mode": {"Rs232": {"mode": {"slow": null}}}}})",
       uart(UartIndex::Four, std::nullopt)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"mode": {"Rs232": ["slow", 1]}}})",
       uart(UartIndex::Four, std::nullopt)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": [9600, "even", 8, 1, null, 0]})",
       uart(UartIndex::Four, std::nullopt)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"baud": 115200.5}})",
       uart(UartIndex::Four, std::nullopt)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"baud": -1}})", uart(UartIndex::Four, std::nullopt)},
      {"uart4", R"({"name": "pump", "type": "pp6", "settings": {"data_bits": 256}})",
       uart(UartIndex::Four, std::nullopt)},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the assertions below are shared by the whole table.
    SCOPED_TRACE(std::string(c.key) + " " + c.device);
    // The key alone selects the kind and index of the peripheral; the device has no such field.
    const pal::PeriphKey key = c.key;
    const pal::PalDevice d = device(c.device);
    auto m = pal::to_create_device_message({key, d});
    // The variant's alternative decides which outcome the row expects.
    if (const auto* text = std::get_if<const char*>(&c.expected)) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind(), common::error::Error::Kind::RpiPal);
      EXPECT_EQ(m.error().text(), *text);
    } else {
      ASSERT_TRUE(m) << m.error().text();
      // Whole messages are compared, so a fallback that altered a neighbouring field would show up
      // too.
      EXPECT_EQ(*m, std::get<CreateDeviceMessage>(c.expected));
    }
  }
}

TEST(PalMessage, MessagesToDevicesWriteEveryField) {
  // UART without options or configuration: both null, present.
  auto u = pal::pal_device_from_message(uart(UartIndex::Two, std::nullopt));
  ASSERT_TRUE(u);
  // The nulls are stored values, not empty optionals; the comparison tells the two apart.
  EXPECT_EQ(*u, (pal::PalDevice{"pump", "pp6", nlohmann::json(nullptr), nlohmann::json(nullptr)}));

  // Options: every key, ascending, nulls for absent ones.
  u = pal::pal_device_from_message(uart(UartIndex::Two, rs485(std::nullopt, 1500ms), 7));
  ASSERT_TRUE(u);
  // The delay of 1500 ms is split into 1 second and 500000000 nanoseconds, so nanos stays below
  // one second on output.
  EXPECT_EQ(
      u->settings->dump(),
      R"({"baud":null,"data_bits":null,"mode":{"Rs485":{"after_transmit_delay":{"nanos":500000000,"secs":1},"termination_enabled":null}},"parity":null,"stop_bits":null})");
  EXPECT_EQ(*u->config, 7);

  // Analog channel: no type, the timing and all fourteen calibration values.
  Calibration cal;
  // NaN has no JSON form, and nlohmann prints it as null. That makes this required point look
  // absent in the text below.
  cal.tx_adc_write_value_low = std::numeric_limits<float>::quiet_NaN();
  cal.rx_offset_adc = 2.5f;
  auto m = pal::pal_device_from_message(mio(MioIndex::Two, {20, std::nullopt, 4}, cal));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->type);
  // The timing was given as 20, empty, 4, but the keys print in alphabetical order, which puts the
  // averaging samples before the update interval.
  EXPECT_EQ(m->settings->dump(), R"({"event_interval_ms":20,"rx_averaging_samples":4,"update_interval_ms":null})");
  // Floats are widened to double before printing, so 7.6f shows as 7.599999904632568. Eight of the
  // values are calibration points; the six offsets and slopes are optional and print as null when
  // unset.
  EXPECT_EQ(m->config->dump(),
            R"({"rx_adc_ml_min_value_high":150.0,"rx_adc_ml_min_value_low":7.599999904632568,)"
            R"("rx_adc_read_value_high":3961.0,"rx_adc_read_value_low":986.0,"rx_offset_adc":2.5,)"
            R"("rx_offset_ml_min":null,"rx_slope_ml_min_per_adc":null,"tx_adc_ml_min_value_high":150.0,)"
            R"("tx_adc_ml_min_value_low":0.0,"tx_adc_write_value_high":4000.0,"tx_adc_write_value_low":null,)"
            R"("tx_offset_adc":null,"tx_offset_ml_min":null,"tx_slope_ml_min_per_adc":null})");
  // Rebuilt into a message: a null point value makes the calibration unreadable, so the
  // defaults apply; with finite values the message comes back unchanged.
  const pal::PeriphKey key = "mio2";
  auto again = pal::to_create_device_message({key, *m});
  ASSERT_TRUE(again);
  // The calibration is dropped as a whole, so the offset of 2.5 is lost along with the unreadable
  // point, while the timing, read separately, survives.
  EXPECT_EQ(*again, mio(MioIndex::Two, {20, std::nullopt, 4}));
  // With this point finite again, the remaining nulls are optional values and do no harm on the
  // way back.
  cal.tx_adc_write_value_low = 999.5f;
  m = pal::pal_device_from_message(mio(MioIndex::Two, {20, std::nullopt, 4}, cal));
  ASSERT_TRUE(m);
  again = pal::to_create_device_message({key, *m});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, mio(MioIndex::Two, {20, std::nullopt, 4}, cal));
}

TEST(PalMessage, SetDeviceKeepsStoredSettings) {
  // Differs from the 9600 baud in the message, so the test can tell which of the two was kept.
  const auto stored_settings = nlohmann::json{{"baud", 19200}};
  pal::Pal p;
  // The map is optional and has to exist before entries can be added to it.
  p.devices.emplace();
  (*p.devices)["uart3"] = {"old", "ohaus", stored_settings, nlohmann::json{{"k", 1}}};
  (*p.devices)["uart4"] = {"bare", "ohaus", std::nullopt, std::nullopt};

  cfg::UartOpenOptions o;
  o.baud = 9600;
  // The entry to change follows from the index in the message: UartIndex::Three means uart3. Name,
  // type and config are taken from the message; the stored settings stay.
  ASSERT_TRUE(p.set_pal_device(uart(UartIndex::Three, o, nlohmann::json{{"k", 2}})));
  EXPECT_EQ(p.devices->at("uart3"), (pal::PalDevice{"pump", "pp6", stored_settings, nlohmann::json{{"k", 2}}}));

  // An absent stored settings value stays absent.
  ASSERT_TRUE(p.set_pal_device(uart(UartIndex::Four, o)));
  // The config is an explicit null because the message carries none, whereas the settings stay an
  // empty optional like the stored ones, even though the message has options.
  EXPECT_EQ(p.devices->at("uart4"), (pal::PalDevice{"pump", "pp6", std::nullopt, nlohmann::json(nullptr)}));

  // A peripheral without a device gets the settings of the message.
  ASSERT_TRUE(p.set_pal_device(mio(MioIndex::One, {20, 30, 2})));
  // The message order is event interval 20, update interval 30, averaging samples 2.
  EXPECT_EQ(p.devices->at("mio1").settings,
            (nlohmann::json{{"event_interval_ms", 20}, {"rx_averaging_samples", 2}, {"update_interval_ms", 30}}));
  EXPECT_FALSE(p.devices->at("mio1").type);
  // Two entries were replaced in place and mio1 was added, so 2 + 1 = 3.
  EXPECT_EQ(p.devices->size(), 3u);

  // Without a devices map nothing is stored.
  pal::Pal empty;
  empty.event_interval_ms = 3;
  // The call reports success although it stores nothing, so the result alone doesn't show that a
  // device was saved.
  ASSERT_TRUE(empty.set_pal_device(mio(MioIndex::One, kDefaultTiming)));
  EXPECT_EQ(empty, (pal::Pal{3, std::nullopt, std::nullopt}));
}

TEST(PalMessage, FullSectionRoundTripsThroughTheFile) {
  TempDir dir;
  auto s = common::system::SystemSettings::default_settings();
  s.root = dir.path.string();
  // The devices map is empty but present; with an absent one the calls below would store nothing.
  pal::Pal p{5, 40, std::map<pal::PeriphKey, pal::PalDevice>{}};
  cfg::UartOpenOptions o;
  o.baud = 115200;
  o.parity = cfg::Parity::Odd;
  o.mode = cfg::Rs485Config{false, 1500ms};
  ASSERT_TRUE(p.set_pal_device(uart(UartIndex::Five, o, nlohmann::json{{"address", 3}, {"list", {1, 2}}})));
  // with_defaults() also fills the six offsets and slopes, so this device covers a calibration
  // without nulls.
  ASSERT_TRUE(p.set_pal_device(mio(MioIndex::Zero, {20, 30, 2}, Calibration::with_defaults())));
  // All three timings are unset here, and so are the optional calibration values, which is the
  // opposite case to mio0.
  ASSERT_TRUE(p.set_pal_device(mio(MioIndex::One, {})));  // nulls everywhere
  // The section is complete before it is assigned, so the file holds all three devices.
  s.pal = p;
  ASSERT_TRUE(s.write());
  const auto file = dir.path / "settings.toml";

  // Reads the written text from disk, so writer and reader are tested together.
  auto back = common::system::toml::from_str(slurp(file));
  ASSERT_TRUE(back) << back.error();
  const pal::Pal read = back->get_pal();
  EXPECT_EQ(read.event_interval_ms, 5u);
  EXPECT_EQ(read.status_interval_ms, 40u);
  ASSERT_TRUE(read.devices);
  ASSERT_EQ(read.devices->size(), 3u);
  // Nulls are left out of the file; every message rebuilt from it equals the one stored.
  for (const auto& [key, d] : *p.devices) {
    SCOPED_TRACE(key);
    // Devices can't be compared directly, because a null left out of the file comes back as an
    // absent value. Turning both sides into messages removes that difference.
    auto want = pal::to_create_device_message({key, d});
    auto got = pal::to_create_device_message({key, read.devices->at(key)});
    ASSERT_TRUE(want);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want);
  }

  // Python's reader sees the same section.
  const std::string py = std::string("python3 ") + ORV_TEST_DIR + "/read_toml.py " + file.string() + " > " +
                         (dir.path / "py.json").string();
  // Runs the script through the shell; the redirect puts its output into py.json, and a non-zero
  // status stops the test before that file is parsed.
  ASSERT_EQ(std::system(py.c_str()), 0);
  const auto j = nlohmann::json::parse(slurp(dir.path / "py.json"))["pal"];
  EXPECT_EQ(j["event_interval_ms"], 5);
  EXPECT_EQ(j["status_interval_ms"], 40);
  const auto& u = j["devices"]["uart5"];
  EXPECT_EQ(u["name"], "pump");
  EXPECT_EQ(u["type"], "pp6");
  // The enumeration appears in lower case, and the delay again as 1 second and 500000000
  // nanoseconds. The unset data and stop bits are missing rather than null.
  EXPECT_EQ(u["settings"], nlohmann::json::parse(
                               R"({"baud": 115200, "parity": "odd", "mode": {"Rs485": {"termination_enabled": false,
                                   "after_transmit_delay": {"secs": 1, "nanos": 500000000}}}})"));
  EXPECT_EQ(u["config"], nlohmann::json::parse(R"({"address": 3, "list": [1, 2]})"));
  const auto& m0 = j["devices"]["mio0"];
  // An analog channel has no type, and the file has no key for it.
  EXPECT_FALSE(m0.contains("type"));
  EXPECT_EQ(m0["settings"],
            nlohmann::json::parse(R"({"event_interval_ms": 20, "update_interval_ms": 30, "rx_averaging_samples": 2})"));
  const auto cal = Calibration::with_defaults();
  // Nulls are not written, so 14 entries mean that every offset and slope had a value.
  EXPECT_EQ(m0["config"].size(), 14u);
  // The expected value is the float widened to double; the double literal 7.6 would not be equal
  // to it.
  EXPECT_EQ(m0["config"]["rx_adc_ml_min_value_low"].get<double>(), double{7.6f});
  EXPECT_EQ(m0["config"]["tx_slope_ml_min_per_adc"].get<double>(), double{*cal.tx_slope_ml_min_per_adc});
  // With all three timings null, the settings are written as an empty table, not left out.
  EXPECT_EQ(j["devices"]["mio1"]["settings"], nlohmann::json::object());
  // Only the eight calibration points remain, as the six unset optional values are omitted.
  EXPECT_EQ(j["devices"]["mio1"]["config"].size(), 8u);
}

TEST(PalMessage, NullInAnArrayKeepsTheStoredEntry) {
  TempDir dir;
  auto s = common::system::SystemSettings::default_settings();
  s.root = dir.path.string();
  s.pal = pal::Pal{5, 40, std::map<pal::PeriphKey, pal::PalDevice>{}};
  // Stores a list that TOML can express, so there is a good entry to fall back on.
  ASSERT_TRUE(s.pal->set_pal_device(uart(UartIndex::Five, std::nullopt, nlohmann::json{{"list", {1, 2}}})));
  ASSERT_TRUE(s.write());
  const auto file = dir.path / "settings.toml";
  // Keeps the exact bytes, so that any later change to the file can be seen, even one that parses
  // to the same values.
  const std::string before = slurp(file);

  // TOML has no null inside an array: the stored entry is kept and the file stays as it was.
  auto next = common::system::toml::from_str(before);
  ASSERT_TRUE(next) << next.error();
  // The settings parsed from text need the root set again, so that write() goes to the same file.
  next->root = dir.path.string();
  // The call succeeds even though the new list contains a null; the refusal shows only in the
  // entry, which is checked next.
  ASSERT_TRUE(next->pal->set_pal_device(uart(UartIndex::Five, std::nullopt, nlohmann::json{{"list", {1, nullptr}}})));
  EXPECT_EQ(next->pal->devices->at("uart5").config, (nlohmann::json{{"list", {1, 2}}}));
  ASSERT_TRUE(next->write());
  // Writing settings that hold the old entry gives the same bytes as before.
  EXPECT_EQ(slurp(file), before);
  auto back = common::system::toml::from_str(slurp(file));
  ASSERT_TRUE(back);
  // Reading once more confirms that the file still holds the list 1, 2.
  EXPECT_EQ(back->get_pal().devices->at("uart5").config, (nlohmann::json{{"list", {1, 2}}}));
}

}  // namespace pal_test
