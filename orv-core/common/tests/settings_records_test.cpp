// Reading rules of the settings record, its TOML text and its JSON view.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/system/settings_json.hpp"
#include "common/system/system_settings.hpp"
#include "common/system/toml.hpp"
#include "orv_test/temp_dir.hpp"

namespace settings_records_test {

namespace fs = std::filesystem;
using common::system::SystemSettings;
namespace toml = common::system::toml;

using orv_test::slurp;
using orv_test::TempDir;

namespace {

// The text of a small settings file in four parts. The defaults make a readable file, so when a
// test replaces one part, an error comes from that part.
struct Doc {
  std::string servers =
      R"({ http = { ip = "a", port = 1 }, ws = { ip = "b", port = 2 }, tcp = { ip = "c", port = 3 } })";
  std::string settings =
      R"({ can = { interface = "vcan1" }, db = { recordable_limit = 7 }, devices = { timeout_ms = 5 }, recipe = {}, serial = {}, ws = { live_interval_ms = 1, recordable_interval_ms = 2 } })";
  std::string deployment = "{ rpi = true }";
  std::string extra;
  // extra must come last: once a header such as [pal] opens a table, the keys after it belong to
  // that table, and servers, settings or deployment would no longer be found at the top level.
  std::string text() const {
    return "servers = " + servers + "\nsettings = " + settings + "\ndeployment = " + deployment + "\n" + extra;
  }
};

// The member pointer picks the part to replace: with(&Doc::deployment, "[true]") gives the default
// text with the line deployment = [true].
Doc with(std::string Doc::*part, std::string value) {
  Doc d;
  d.*part = std::move(value);
  return d;
}

}  // namespace

TEST(SettingsRead, MinimalFileLeavesOptionalValuesAbsent) {
  auto r = toml::from_str(Doc{}.text());
  ASSERT_TRUE(r) << r.error();
  const SystemSettings& s = *r;
  EXPECT_FALSE(s.root);
  EXPECT_FALSE(s.pal);
  EXPECT_FALSE(s.settings.app);
  // The 5 is timeout_ms from the text; the three values before it are optional and stay absent
  // instead of being filled with defaults.
  EXPECT_EQ(s.settings.devices,
            (common::system::settings::device::DeviceSettings{std::nullopt, std::nullopt, std::nullopt, 5}));
  EXPECT_EQ(s.settings.recipe, common::system::settings::recipe::RecipeSettings{});
  // Absent values get their meaning only when asked for: no record flag counts as false, and
  // absent attempts count as 5. That 5 is not the timeout_ms of the text.
  EXPECT_FALSE(s.settings.devices.records_by_default());
  EXPECT_EQ(s.settings.devices.attempts(), 5);
  EXPECT_TRUE(s.deployment.rpi);
  EXPECT_EQ(s.http_bind_to(), "a:1");
  EXPECT_EQ(s.can_interface(), "vcan1");
  // get_pal gives an empty value in place of the absent one, but the record itself keeps pal
  // absent, so writing it does not add a pal table.
  EXPECT_EQ(s.get_pal(), common::system::pal::Pal{});
  // Written back, the absent parts stay out.
  auto text = toml::to_string(s);
  ASSERT_TRUE(text);
  // These are plain substring searches, so no value in the default Doc may contain app, root or
  // pal.
  EXPECT_EQ(text->find("app"), std::string::npos) << *text;
  EXPECT_EQ(text->find("root"), std::string::npos);
  EXPECT_EQ(text->find("pal"), std::string::npos);
  EXPECT_EQ(toml::from_str(*text).value(), s);
}

TEST(SettingsRead, RulesTable) {
  // A file text and its expected outcome. error is a part of the message, not all of it, so a row
  // can name just the type or field concerned.
  struct Case {
    const char* name;
    Doc doc;
    const char* error;  // nullptr: readable
  };
  // Records may be written as tables or as arrays in field order: [true, 5, "k", "u"] fills all of
  // deployment, while [true] is too short and the message names the 4 elements expected. Number
  // rows sit at the edges of their types: 4294967295 fits u32 and 4294967296 does not, 65535 and
  // 65536 do the same for u16, and 256 is too large for u8. With both db and ws missing, the error
  // names db, the earlier field.
  const Case cases[] = {
      {"unknown keys everywhere", with(&Doc::extra, "x = 1\n[other]\nq = 2\n"), nullptr},
      {"unknown server keys",
       with(&Doc::servers, R"({ x = 1, http = { ip = "a", port = 1, q = 2 }, ws = ["b", 2], tcp = ["c", 3] })"),
       nullptr},
      {"unknown section keys",
       with(
           &Doc::settings,
           R"({ zz = 1, app = { nope = 3 }, can = { interface = "c" }, db = { recordable_limit = 1 }, devices = { timeout_ms = 5, q = 1 }, recipe = { r = 1 }, serial = { s = 1, common = { t = 1 } }, ws = { live_interval_ms = 1, recordable_interval_ms = 2 } })"),
       nullptr},
      {"no deployment", with(&Doc::deployment, "{ rpi = true }\n[x]"), nullptr},
      {"deployment without rpi", with(&Doc::deployment, "{ serial_number = 1 }"), "missing field `rpi`"},
      {"serial number max", with(&Doc::deployment, "{ rpi = false, serial_number = 4294967295 }"), nullptr},
      {"serial number too large", with(&Doc::deployment, "{ rpi = false, serial_number = 4294967296 }"), "u32"},
      {"serial number negative", with(&Doc::deployment, "{ rpi = false, serial_number = -1 }"), "u32"},
      {"deployment as a text", with(&Doc::deployment, R"("yes")"), "struct Deployment"},
      {"deployment as a short array", with(&Doc::deployment, "[true]"), "struct Deployment with 4 elements"},
      {"deployment as a full array", with(&Doc::deployment, R"([true, 5, "k", "u"])"), nullptr},
      // A longer positional form: the values past the last field are ignored.
      {"deployment as a longer array", with(&Doc::deployment, R"([true, 5, "k", "u", "extra", 6])"), nullptr},
      {"servers as longer arrays", with(&Doc::servers, R"([["a", 1, "x"], ["b", 2, 3, 4], ["c", 3], { extra = 1 }])"),
       nullptr},
      {"settings records as longer arrays",
       with(
           &Doc::settings,
           R"([[1, 2, 3, 4, 5, 6, 7], ["c", "x"], [1, 2], [true, 5, false, 1, 9], [true, true, "p", 0], [[115200, 1, "COM1", 2, 3, false, 4, false, 9], [], 1], [1, 2, 3], "eighth"])"),
       nullptr},
      {"python path as a date-time",
       with(
           &Doc::settings,
           R"({ can = ["c"], db = [1], devices = { timeout_ms = 1 }, recipe = { python_path = 1979-05-27T07:32:00Z }, serial = {}, ws = [1, 2] })"),
       "invalid type: map, expected a string"},
      {"interface as a local date",
       with(&Doc::settings,
            R"({ can = [1979-05-27], db = [1], devices = { timeout_ms = 1 }, recipe = {}, serial = {}, ws = [1, 2] })"),
       "invalid type: map, expected a string"},
      {"port max",
       with(&Doc::servers, R"({ http = { ip = "a", port = 65535 }, ws = ["b", 2], tcp = { ip = "c", port = 3 } })"),
       nullptr},
      {"port too large",
       with(&Doc::servers, R"({ http = { ip = "a", port = 65536 }, ws = ["b", 2], tcp = { ip = "c", port = 3 } })"),
       "u16"},
      {"servers without tcp", with(&Doc::servers, R"({ http = ["a", 1], ws = ["b", 2] })"), "missing field `tcp`"},
      {"server as a short array", with(&Doc::servers, R"({ http = ["a"], ws = ["b", 2], tcp = ["c", 3] })"),
       "struct ServerSettings with 2 elements"},
      {"servers as a number", with(&Doc::servers, "5"), "struct Servers"},
      {"settings missing db and ws",
       with(&Doc::settings, R"({ can = { interface = "c" }, devices = { timeout_ms = 5 }, recipe = {}, serial = {} })"),
       "missing field `db`"},
      {"settings as a short array", with(&Doc::settings, "[{}]"), "struct Settings with 7 elements"},
      {"devices without timeout",
       with(
           &Doc::settings,
           R"({ can = { interface = "c" }, db = { recordable_limit = 1 }, devices = {}, recipe = {}, serial = {}, ws = { live_interval_ms = 1, recordable_interval_ms = 2 } })"),
       "missing field `timeout_ms`"},
      {"ws without recordable interval",
       with(
           &Doc::settings,
           R"({ can = { interface = "c" }, db = { recordable_limit = 1 }, devices = { timeout_ms = 1 }, recipe = {}, serial = {}, ws = { live_interval_ms = 1 } })"),
       "missing field `recordable_interval_ms`"},
      {"round trip attempts 256",
       with(
           &Doc::settings,
           R"({ can = { interface = "c" }, db = { recordable_limit = 1 }, devices = { timeout_ms = 1, round_trip_attempts = 256 }, recipe = {}, serial = {}, ws = [1, 2] })"),
       "u8"},
      {"round trip attempts 0",
       with(
           &Doc::settings,
           R"({ can = { interface = "c" }, db = { recordable_limit = 1 }, devices = { timeout_ms = 1, round_trip_attempts = 0 }, recipe = {}, serial = {}, ws = [1, 2] })"),
       nullptr},
      {"negative timeout",
       with(
           &Doc::settings,
           R"({ can = { interface = "c" }, db = { recordable_limit = 1 }, devices = { timeout_ms = -1 }, recipe = {}, serial = {}, ws = [1, 2] })"),
       "u64"},
      {"baud rate as a text",
       with(
           &Doc::settings,
           R"({ can = ["c"], db = [1], devices = { timeout_ms = 1 }, recipe = {}, serial = { common = { baud_rate = "fast" } }, ws = [1, 2] })"),
       "u32"},
      {"serial entry as a text",
       with(
           &Doc::settings,
           R"({ can = ["c"], db = [1], devices = { timeout_ms = 1 }, recipe = {}, serial = { ports = ["COM1"] }, ws = [1, 2] })"),
       "struct SerialInterfaceSettings"},
      {"serial entry as a short array",
       with(
           &Doc::settings,
           R"({ can = ["c"], db = [1], devices = { timeout_ms = 1 }, recipe = {}, serial = { ports = [[9600]] }, ws = [1, 2] })"),
       "struct SerialInterfaceSettings with 8 elements"},
      {"pal with an unknown peripheral", with(&Doc::extra, "[pal.devices.uart6]\nname = \"x\"\n"),
       "InvalidPeriph: uart6"},
      {"pal key in capitals", with(&Doc::extra, "[pal.devices.MIO0]\nname = \"x\"\n"), "InvalidPeriph: MIO0"},
      {"pal device without name", with(&Doc::extra, "[pal.devices.mio0]\ntype = \"x\"\n"), "missing field `name`"},
      {"pal as a text", with(&Doc::extra, "pal = \"x\"\n"), "struct Pal"},
      {"pal device as a number", with(&Doc::extra, "[pal.devices]\nmio1 = 4\n"), "struct PalDevice"},
      {"pal negative interval", with(&Doc::extra, "[pal]\nevent_interval_ms = -1\n"), "u64"},
      {"syntax error", with(&Doc::extra, "[pal\n"), "TOML parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = toml::from_str(c.doc.text());
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // This has to stop the test, because r.error() must not be used when the read succeeded; the
      // rows after it then do not run.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

namespace {
// Fills optional parts that a default record leaves out, so that writing and reading have
// something to lose: a key with quotes that need escaping, false as well as true flags, nested
// JSON and an empty JSON object. root decides where write() puts settings.toml, so it has to be
// the test's own folder.
SystemSettings full_record(const fs::path& root) {
  SystemSettings s = SystemSettings::default_settings();
  s.root = root.string();
  s.deployment.secret_key = "k3y \"quoted\"";
  s.deployment.serial_number = 77;
  s.deployment.systemctl_unit_name = "orv.service";
  // app is optional, so -> is valid only because the default settings come with one.
  s.settings.app->sim_tick_ms = 20;
  common::system::settings::serial::SerialInterfaceSettings port;
  port.port = "/dev/ttyACM0";
  port.block = true;
  port.shared_bus = false;
  s.settings.serial.ports = std::vector{port, port};
  common::system::pal::Pal pal;
  pal.event_interval_ms = 2;
  pal.devices.emplace();
  (*pal.devices)["uart3"] = {"pump board", "pp6",
                             nlohmann::json{{"baud", 9600}, {"mode", {{"Rs232", {{"mode", "fast"}}}}}},
                             nlohmann::json::array({1, 2, 3})};
  (*pal.devices)["mio1"] = {"masterflex", std::nullopt, nlohmann::json::object(), std::nullopt};
  s.pal = pal;
  return s;
}
}  // namespace

TEST(SettingsWrite, WrittenFileReadsBackEqualAndPythonAgrees) {
  TempDir d;
  const SystemSettings s = full_record(d.path);
  ASSERT_TRUE(s.write());
  const fs::path file = d.path / "settings.toml";
  const std::string text = slurp(file);
  auto back = toml::from_str(text);
  ASSERT_TRUE(back) << back.error() << "\n" << text;
  // Equality alone would miss a mistake that writer and reader share, which is why Python reads
  // the same file below.
  EXPECT_EQ(*back, s);
  EXPECT_NE(text.find("k3y"), std::string::npos);  // the file keeps the key

  // Python's reader: same values, keys in field order.
  const std::string py = std::string("python3 ") + ORV_TEST_DIR + "/read_toml.py " + file.string() + " > " +
                         (d.path / "py.json").string();
  ASSERT_EQ(std::system(py.c_str()), 0);
  // ordered_json keeps the keys in file order; plain json sorts them and could not show the order
  // in which they were written.
  const auto j = nlohmann::ordered_json::parse(slurp(d.path / "py.json"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "servers", "settings", "deployment", "pal"}));
  EXPECT_EQ(j["deployment"]["secret_key"], "k3y \"quoted\"");
  EXPECT_EQ(j["settings"]["app"], (nlohmann::ordered_json{{"sim_tick_ms", 20}}));
  EXPECT_EQ(j["settings"]["serial"]["ports"].size(), 2u);
  // shared_bus is written although it is false, because false and absent are different values; the
  // fields left unset do not appear.
  EXPECT_EQ(j["settings"]["serial"]["ports"][0],
            (nlohmann::ordered_json{{"port", "/dev/ttyACM0"}, {"shared_bus", false}, {"block", true}}));
  EXPECT_EQ(j["pal"]["devices"]["uart3"]["config"], (nlohmann::ordered_json{1, 2, 3}));
  EXPECT_EQ(j["pal"]["devices"]["uart3"]["settings"]["mode"]["Rs232"]["mode"], "fast");
  // An empty object must stay an empty table and not vanish with the absent values.
  EXPECT_EQ(j["pal"]["devices"]["mio1"]["settings"], nlohmann::ordered_json::object());

  // Reading it through the search from a folder below the root.
  fs::create_directories(d.path / "a" / "settings.toml");  // a directory is skipped
  const fs::path cwd = fs::current_path();
  fs::current_path(d.path / "a");
  auto found = toml::read();
  // The working directory belongs to the whole process, so it is put back before the assertion
  // below can leave the test; otherwise later tests would run from this test's folder.
  fs::current_path(cwd);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, s);
}

TEST(SettingsWrite, FailedWriteLeavesTheOldFileWhole) {
  TempDir d;
  SystemSettings s = full_record(d.path);
  ASSERT_TRUE(s.write());
  const std::string before = slurp(d.path / "settings.toml");
  // A value TOML cannot hold: nothing is written.
  s.settings.db.recordable_limit = UINT64_MAX;
  // UINT64_MAX is 18446744073709551615, while the signed 64-bit range of TOML integers ends at
  // 9223372036854775807. The write therefore fails at turning the record into text, and the old
  // file stays as it was.
  auto w = s.write();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), common::error::Error::Kind::TomlSer);
  EXPECT_EQ(slurp(d.path / "settings.toml"), before);
  // An unwritable folder: an I/O error, the file unchanged, no stray files.
  if (::geteuid() != 0) {
    // A value that fits is needed again, or the write would end with the same TomlSer error and
    // not get as far as the folder. The root user is left out because permissions do not hold it
    // back.
    s.settings.db.recordable_limit = 1;
    // Without write permission no file can be created in the folder, though an existing one could
    // still be overwritten in place. The expected error therefore also shows that write() needs a
    // new entry in the folder.
    fs::permissions(d.path, fs::perms::owner_read | fs::perms::owner_exec);
    w = s.write();
    // Restored before the assertion, so that the folder can be cleaned up even when the test stops
    // there.
    fs::permissions(d.path, fs::perms::owner_all);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), common::error::Error::Kind::StdIo);
    EXPECT_EQ(slurp(d.path / "settings.toml"), before);
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path)) ++entries;
  // Only settings.toml may be left; a temporary file from either failed write would raise the
  // count.
  EXPECT_EQ(entries, 1u);
}

TEST(SettingsJson, ViewMasksTheKeyAndShowsNulls) {
  SystemSettings s = SystemSettings::default_settings();
  auto j = common::system::to_json(s);
  // The mask appears even though no key is set, so the view does not tell whether there is one,
  // while the other absent values show as null.
  EXPECT_EQ(j["deployment"].dump(),
            R"({"rpi":false,"serial_number":null,"secret_key":"XXXXXXXX","systemctl_unit_name":null})");
  EXPECT_TRUE(j["root"].is_null());
  EXPECT_TRUE(j["pal"].is_null());
  // An app without values still lists its six fields; null for the whole of app, as below, means
  // that it is absent.
  EXPECT_EQ(j["settings"]["app"].size(), 6u);
  EXPECT_EQ(
      j["settings"]["serial"].dump(),
      R"({"common":{"baud_rate":115200,"discovery_delay_ms":1000,"port":null,"rediscovery_duration_ms":50,"rediscovery_interval_ms":null,"shared_bus":null,"transmit_interval_ms":5,"block":null},"ports":null})");
  s.settings.app.reset();
  s.deployment.secret_key = "super-secret-session-key";
  j = common::system::to_json(s);
  EXPECT_TRUE(j["settings"]["app"].is_null());
  EXPECT_EQ(j["deployment"]["secret_key"], "XXXXXXXX");
  EXPECT_EQ(j.dump().find("super-secret"), std::string::npos);
  const std::string dbg = common::system::debug(s);
  EXPECT_EQ(dbg.find("super-secret"), std::string::npos);
  EXPECT_NE(dbg.find("secret_key: Some(\"XXXXXXXX\")"), std::string::npos) << dbg;
  // rfind with position 0 can match only at the start, so this is a prefix check: it fixes the
  // names, order and punctuation of the first fields and leaves the rest open.
  EXPECT_EQ(dbg.rfind("SystemSettings { root: None, servers: Servers { http: ServerSettings { ip: "
                      "\"127.0.0.1\", port: 5000 }",
                      0),
            0u)
      << dbg;
}

}  // namespace settings_records_test
