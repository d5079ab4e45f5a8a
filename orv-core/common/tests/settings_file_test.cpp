// settings.toml end to end: first start, second start, broken file (each in a
// copy of this test binary, so that the application root is a fresh folder),
// record forms read with the reader and written files checked by Python.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/system/settings_json.hpp"
#include "common/system/system_settings.hpp"
#include "common/system/toml.hpp"
#include "orv_test/temp_dir.hpp"

namespace settings_file_test {

namespace fs = std::filesystem;
using common::system::SystemSettings;
using ordered = nlohmann::ordered_json;

using orv_test::slurp;
using orv_test::spit;
using orv_test::TempDir;

namespace {

// Runs `exe` with `args` in `dir`; its standard output and error.
std::string run(const fs::path& exe, std::vector<std::string> args, const fs::path& dir,
                std::vector<std::pair<std::string, std::string>> env = {}) {
  TempDir out;
  orv_util::command::Launch cmd;
  cmd.argv = {exe.string()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = dir.string();
  cmd.env = orv_util::command::environment_with(env);
  const fs::path log = out.path / "out.txt";
  spit(log, "");
  FILE* f = std::fopen(log.c_str(), "w");
  cmd.out = cmd.err = fileno(f);
  auto child = orv_util::command::SystemRunner().spawn(cmd);
  EXPECT_TRUE(child) << child.error().text();
  if (child) {
    EXPECT_TRUE(orv_util::command::wait_child(*child));
  }
  std::fclose(f);
  return slurp(log);
}

// The file as Python's tomllib reads it.
ordered python_read(const fs::path& file) {
  const std::string out = run("python3", {std::string(ORV_TEST_DIR) + "/read_toml.py", file.string()}, ".");
  return ordered::parse(out);
}

const char* kDefaultsJson = R"({
  "servers": {"http": {"ip": "127.0.0.1", "port": 5000}, "ws": {"ip": "127.0.0.1", "port": 8080},
              "tcp": {"ip": "127.0.0.1", "port": 59000}},
  "settings": {"app": {}, "can": {"interface": "can0"}, "db": {"recordable_limit": 1000000},
               "devices": {"default_record": true, "round_trip_attempts": 5, "round_trip": false,
                           "timeout_ms": 2000},
               "recipe": {"force_kill_on_queue": true, "pause_on_queue": true, "python_path": ""},
               "serial": {"common": {"baud_rate": 115200, "discovery_delay_ms": 1000,
                                     "rediscovery_duration_ms": 50, "transmit_interval_ms": 5}},
               "ws": {"live_interval_ms": 100, "recordable_interval_ms": 100}},
  "deployment": {"rpi": false}})";

}  // namespace

// Runs only inside the copied binary started by the test below.
TEST(SettingsStartChild, ReadOrCreate) {
  if (!::getenv("ORV_SETTINGS_CHILD")) GTEST_SKIP();
  auto s = SystemSettings::read_or_create_default();
  ASSERT_TRUE(s) << s.error().text();
  std::printf("RECORD %s\n", common::system::to_json(*s).dump().c_str());
}

TEST(SettingsStart, FirstStartSecondStartBrokenFile) {
  TempDir d;
  const fs::path exe = d.path / "app.exe";
  fs::copy_file("/proc/self/exe", exe);
  const fs::path file = d.path / "settings.toml";
  auto start = [&] { return run(exe, {"--gtest_filter=SettingsStartChild.*"}, d.path, {{"ORV_SETTINGS_CHILD", "1"}}); };
  const std::string defaults_view = common::system::to_json(SystemSettings::default_settings()).dump();

  // First start in an empty folder: defaults written, missing-file line.
  std::string out = start();
  EXPECT_NE(out.find("[common::system] [error] Missing settings.toml file: "), std::string::npos) << out;
  EXPECT_NE(out.find("RECORD " + defaults_view), std::string::npos) << out;
  ASSERT_TRUE(fs::is_regular_file(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(python_read(file), ordered::parse(kDefaultsJson));
  const std::string written = slurp(file);

  // Second start: read back unchanged, nothing logged, file untouched.
  out = start();
  EXPECT_EQ(out.find("settings.toml file"), std::string::npos) << out;
  EXPECT_NE(out.find("RECORD " + defaults_view), std::string::npos) << out;
  EXPECT_EQ(slurp(file), written);
  EXPECT_EQ(out.find("Unknown key"), std::string::npos) << out;

  // Keys and tables the settings do not know: one warning each, naming it;
  // the file loads as before and stays as it is.
  const auto at = written.find("python_path = ");
  ASSERT_NE(at, std::string::npos) << written;
  std::string misspelt = written;
  misspelt.insert(at, "pyhton_path = \"/usr/bin/python3\"\n");
  misspelt += "\n[extra]\nkey = 1\n\n[extra.inner]\nother = true\n";
  spit(file, misspelt);
  out = start();
  for (const char* key : {"settings.recipe.pyhton_path", "extra"}) {
    const std::string line = std::string("[common::system] [warning] Unknown key in settings.toml: ") + key + "\n";
    const auto first = out.find(line);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("Unknown key in settings.toml: extra."), std::string::npos) << out;
  EXPECT_NE(out.find("RECORD " + defaults_view), std::string::npos) << out;
  EXPECT_EQ(slurp(file), misspelt);

  // Broken file: defaults, invalid-file line, file left as it was.
  const std::string broken = written + "\n[servers\n";
  spit(file, broken);
  out = start();
  EXPECT_NE(out.find("[common::system] [error] Invalid settings.toml file: "), std::string::npos) << out;
  EXPECT_NE(out.find("RECORD " + defaults_view), std::string::npos) << out;
  EXPECT_EQ(slurp(file), broken);
}

}  // namespace settings_file_test
