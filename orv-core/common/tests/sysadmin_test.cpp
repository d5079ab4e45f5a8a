/*
 * Exercises the power, Python package and network JSON helpers on real temporary folders and, for
 * commands, on a runner that records instead of running. A test queues results with push or
 * push_output, calls a helper, then compares its result and the argument vectors it asked for;
 * with nothing queued, a command counts as successful. Only the venv test reaches a real pip,
 * through SystemRunner. Steps within a test share one folder or recorder, so their order matters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fs/python.hpp"
#include "common/json/json.hpp"
#include "common/system/network_json.hpp"
#include "common/system/power.hpp"
#include "common/system/settings/recipe/python.hpp"
#include "orv_test/temp_dir.hpp"
#include "orv_test/recording_runner.hpp"

namespace sysadmin_test {

namespace stdfs = std::filesystem;
namespace power = common::system::power;
using namespace common::fs::python;
using common::error::Error;
using common::system::settings::recipe::get_orvane_package_info;
using common::system::settings::recipe::python::PackageInfo;
using orv_test::RecordingRunner;
using orv_util::command::SystemRunner;
using Argv = std::vector<std::vector<std::string>>;

using orv_test::TempDir;

namespace {

// Stands for a command that could not be started at all, as opposed to one that ran and exited
// with a non-zero status.
orv_util::command::RunResult start_failure() {
  return orv_util::err(orv_util::command::Error{orv_util::command::Error::Kind::Start, ENOENT});
}

}  // namespace

TEST(Power, BinaryNamesAndTests) {
  EXPECT_EQ(power::bin_name_with_extension(), "app.exe");
  EXPECT_EQ(power::backup_bin_name_with_extension(), "app.bkup.exe");
  // The match looks at the last path component and its letter case: App.exe is neither binary, and
  // a path ending in a slash has no file name to match. The main name is also accepted without its
  // extension, as /x/app shows.
  struct {
    const char* exe;
    bool main, backup;
  } cases[] = {{"/x/app.exe", true, false}, {"/x/app.bkup.exe", false, true}, {"/x/App.exe", false, false},
               {"/x/app", true, false},     {"/x/other.exe", false, false},   {"/x/", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(power::is_main_binary(c.exe), c.main) << c.exe;
    EXPECT_EQ(power::is_backup_binary(c.exe), c.backup) << c.exe;
  }
}

TEST(Power, BackupAndUpdatedBinarySteps) {
  TempDir d;
  const auto upd = d.path / "temp/.update";
  // The contents differ in length so that file_size can tell them apart: 4 bytes for main, 8 for
  // leftover. A backup of 4 bytes later on proves the leftover was replaced.
  std::ofstream(d.path / "app.exe") << "main";
  std::ofstream(d.path / "app.bkup.exe") << "leftover";
  // Needs a case-sensitive file system, or this would overwrite app.exe. Since App.exe exists, the
  // refusal that follows comes from its name, not from a missing source.
  std::ofstream(d.path / "App.exe") << "other";
  EXPECT_EQ(power::make_backup_binary(d.path / "App.exe", d.path / "app.bkup.exe").error().kind(),
            Error::Kind::ApplicationUpdate);
  // The running program stays; the backup is the same file under a second name.
  ASSERT_TRUE(power::make_backup_binary(d.path / "app.exe", d.path / "app.bkup.exe"));
  EXPECT_EQ(stdfs::file_size(d.path / "app.exe"), 4u);
  EXPECT_EQ(stdfs::file_size(d.path / "app.bkup.exe"), 4u);
  // Equal content is not enough here: equivalent compares file identity, so a plain copy would
  // fail.
  EXPECT_TRUE(stdfs::equivalent(d.path / "app.exe", d.path / "app.bkup.exe"));
  // Repeats the step when both names already mean one file. On POSIX a rename between two hard
  // links to the same file does nothing and keeps the old name, so the next check looks for a
  // leftover temporary.
  ASSERT_TRUE(power::make_backup_binary(d.path / "app.exe", d.path / "app.bkup.exe"));
  EXPECT_FALSE(stdfs::exists(d.path / "app.bkup.exe.tmp"));
  stdfs::remove(d.path / "app.exe");
  EXPECT_EQ(power::make_backup_binary(d.path / "app.exe", d.path / "app.bkup.exe").error().kind(), Error::Kind::StdIo);
  std::ofstream(d.path / "app.exe") << "main";

  // Pending only with the ready marker, and only for the backup binary.
  stdfs::create_directories(upd / "extracted");
  EXPECT_FALSE(power::should_apply_application_update(d.path / "app.bkup.exe", upd));
  std::ofstream(upd / "ready");
  EXPECT_TRUE(power::should_apply_application_update(d.path / "app.bkup.exe", upd));
  EXPECT_FALSE(power::should_apply_application_update(d.path / "app.exe", upd));

  auto missing = power::copy_updated_binary(upd / "extracted", d.path / "app.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), Error(common::fs::app::AppUpdateError::MainBinaryReplacement).text());
  std::ofstream(upd / "extracted/app.exe") << "new";
  ASSERT_TRUE(power::copy_updated_binary(upd / "extracted", d.path / "app.exe"));
  // 3 bytes means new has taken the place of the 4-byte main. The extracted file is gone too, so a
  // second call would find nothing to install.
  EXPECT_EQ(stdfs::file_size(d.path / "app.exe"), 3u);
  EXPECT_FALSE(stdfs::exists(upd / "extracted/app.exe"));
}

TEST(Power, RebootAndShutdownArgumentVectors) {
  RecordingRunner r;
  EXPECT_TRUE(power::restart_system(r, false));
  EXPECT_TRUE(power::shutdown_system(r, false));
  EXPECT_TRUE(r.calls().empty());
  EXPECT_TRUE(power::restart_system(r, true));
  EXPECT_TRUE(power::shutdown_system(r, true));
  EXPECT_EQ(r.argvs(), (Argv{{"/usr/bin/sudo", "reboot", "now"}, {"/usr/bin/sudo", "shutdown", "now"}}));
  // Arguments are standard output, exit status and standard error. The message takes the error
  // text without its final newline, whereas the pip install error further down keeps it.
  r.push_output("", 1, "sudo: a password is required\n");
  auto failed = power::restart_system(r, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Error: reboot failed with exit status 1: sudo: a password is required");
  r.push(start_failure());
  EXPECT_EQ(power::shutdown_system(r, true).error().kind(), Error::Kind::StdIo);
}

TEST(Python, PackageLinesAndReports) {
  // A line is cut at its first ==, so a==b==c gives version b==c. Spaces stay part of both halves,
  // an empty version is allowed, and a line without == yields no package.
  struct {
    const char* line;
    std::optional<Package> want;
  } lines[] = {{"numpy==1.26.4", Package{"numpy", "1.26.4"}},
               {"name==", Package{"name", ""}},
               {"a==b==c", Package{"a", "b==c"}},
               {"pkg @ file:///tmp/pkg", std::nullopt},
               {" sp == 1 ", Package{" sp ", " 1 "}}};
  for (const auto& c : lines) EXPECT_EQ(parse_package_line(c.line), c.want) << c.line;

  // A line must hold exactly one colon-and-space separator: "Name: a: b" has two, a bare
  // "Version:" and a blank line in the middle have none. Unknown keys are skipped, a repeated key
  // takes its last value, and empty text gives empty fields.
  struct {
    const char* report;
    std::optional<PackageInfo> want;
  } reports[] = {
      {"Name: x\nVersion: 1.0\nLocation: /opt/lib", PackageInfo{"x", "1.0", "/opt/lib"}},
      {"Name: x\r\nSummary: s\nName: y\n", PackageInfo{"y", "", ""}},
      {"", PackageInfo{}},
      {"Version: \nName: x", PackageInfo{"x", "", ""}},
      {"Name: a: b", std::nullopt},
      {"Name: x\nVersion:", std::nullopt},
      {"Name: x\n\nVersion: 1", std::nullopt},
  };
  for (const auto& c : reports) {
    auto got = PackageInfo::from_str(c.report);
    ASSERT_EQ(bool(got), bool(c.want)) << c.report;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, "could not parse Orvane package info.");
      EXPECT_EQ(got.error().code, common::system::settings::recipe::error::RecipeErrorCode::Generic);
    }
  }
  EXPECT_EQ(common::json::to_string(PackageInfo{"a", "1", "/l"}), R"({"name":"a","version":"1","location":"/l"})");
  EXPECT_EQ(common::json::from_str<PackageInfo>("1").error().text(),
            "invalid type: integer `1`, expected struct PackageInfo");
}

TEST(Python, WheelFileNames) {
  TempDir d;
  PythonSetup s{"/usr/bin/python3", false, d.path / "temp/.python"};
  // Directory parts are dropped, so ../../ does not move the file out of the package folder. What
  // remains needs five dash-separated parts, or six with a build number, and the .whl ending.
  // pkg-1.0--py3-none-any.whl has six parts but an empty third one.
  struct {
    const char* given;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"pkg-1.0-py3-none-any.whl", "pkg-1.0-py3-none-any.whl"},
      {"dir/pkg-1.0-py3-none-any.whl", "pkg-1.0-py3-none-any.whl"},
      {"../../pkg-1.0-1-cp311-cp311-linux_x86_64.whl", "pkg-1.0-1-cp311-cp311-linux_x86_64.whl"},
      {"", nullptr},
      {"..", nullptr},
      {"dir/", nullptr},
      {"pkg.whl", nullptr},
      {"-r-1.0-py3-none-any.whl", nullptr},
      {"pkg-1.0-py3-none-any.zip", nullptr},
      {"pkg-1.0--py3-none-any.whl", nullptr},
      {"pkg 1-1.0-py3-none-any.whl", nullptr},
  };
  for (const auto& c : cases) {
    auto p = wheel_file_path(s, c.given);
    ASSERT_EQ(bool(p), c.stored != nullptr) << c.given;
    if (p) {
      EXPECT_EQ(*p, d.path / "temp/.python" / c.stored);
    } else {
      EXPECT_EQ(p.error().kind(), Error::Kind::StdIo);
    }
  }
  // Clear, append, append, clear again.
  const std::string name = "sub/pkg-1.0-py3-none-any.whl";
  // Nothing in this test creates temp/.python, so the helpers have to. The sub/ prefix is dropped
  // as in the cases above.
  ASSERT_TRUE(clear_and_create_python_package_install_archive(s, name));
  for (const char* part : {"ab", "cd"}) {
    auto f = append_to_python_package_install_archive(s, name);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(part));
    ASSERT_TRUE(f->close());
  }
  const auto wheel = d.path / "temp/.python/pkg-1.0-py3-none-any.whl";
  EXPECT_EQ(stdfs::file_size(wheel), 4u);
  // Clearing starts the wheel afresh, as an empty file made in its place.
  ASSERT_TRUE(clear_and_create_python_package_install_archive(s, name));
  EXPECT_EQ(stdfs::file_size(wheel), 0u);
  stdfs::remove(wheel);
  // A folder standing where the wheel belongs must make clearing fail, even an empty one that a
  // plain filesystem remove would delete.
  stdfs::create_directories(wheel);
  EXPECT_FALSE(clear_and_create_python_package_install_archive(s, name));
}

TEST(Python, CommandsThroughTheRecorder) {
  TempDir d;
  const auto dir = d.path / "py";
  const std::string wheel = (dir / "pkg-1.0-py3-none-any.whl").string();
  for (const bool rpi : {false, true}) {
    RecordingRunner r;
    PythonSetup s{"/opt/py/bin/python", rpi, dir};
    // With the second PythonSetup field set, install and list run through sudo. The show command
    // runs without it in both rounds.
    const std::vector<std::string> pre = rpi ? std::vector<std::string>{"/usr/bin/sudo", "/opt/py/bin/python"}
                                             : std::vector<std::string>{"/opt/py/bin/python"};
    auto with = [&](std::vector<std::string> tail) {
      auto v = pre;
      v.insert(v.end(), tail.begin(), tail.end());
      return v;
    };
    // No result is queued, so the install counts as successful and returns the full wheel path,
    // although no such file exists on disk.
    EXPECT_EQ(*install_python_package_from_whl(r, s, "pkg-1.0-py3-none-any.whl"), wheel);
    r.push_output("numpy==1.26.4\nbad\xff==1\npkg @ file:///x\r\na==b==c\n");
    // Two of the four lines are dropped: one is not valid UTF-8, the other has no ==. The rest are
    // still returned.
    EXPECT_EQ(*get_installed_python_packages(r, s), (std::vector<Package>{{"numpy", "1.26.4"}, {"a", "b==c"}}));
    // Real reports end in an empty "Required-by: " line.
    r.push_output("  Name: orvane\nVersion: 2.0\nLocation: /opt/lib\nRequired-by: \n");
    // The leading blanks are removed, but the blank after "Required-by:" has to survive: without
    // it that line has no separator and from_str refuses the whole report.
    EXPECT_EQ(**get_orvane_package_info(r, s.python_path), (PackageInfo{"orvane", "2.0", "/opt/lib"}));
    EXPECT_EQ(r.argvs(), (Argv{with({"-m", "pip", "install", "--upgrade", wheel}),
                               with({"-m", "pip", "list", "--format=freeze"}),
                               {"/opt/py/bin/python", "-m", "pip", "show", "orvane"}}));

    r.push_output("", 1, "ERROR: bad wheel\xff\n");
    // The stray byte comes back as the UTF-8 replacement character, bytes ef bf bd, so the message
    // stays valid text.
    EXPECT_EQ(install_python_package_from_whl(r, s, "pkg-1.0-py3-none-any.whl").error().text(),
              "Error: Failed to install Python package pkg-1.0-py3-none-any.whl: ERROR: bad wheel\xef\xbf\xbd\n");
    r.push(start_failure());
    // Install wraps a failed start in a Custom error, while list and show report it as StdIo.
    EXPECT_EQ(install_python_package_from_whl(r, s, "pkg-1.0-py3-none-any.whl").error().kind(), Error::Kind::Custom);
    r.push(start_failure());
    EXPECT_EQ(get_installed_python_packages(r, s).error().kind(), Error::Kind::StdIo);
    r.push(start_failure());
    EXPECT_EQ(get_orvane_package_info(r, s.python_path).error().kind(), Error::Kind::StdIo);
    // A wheel name that fails the check never reaches the installer.
    const auto before = r.calls().size();
    EXPECT_FALSE(install_python_package_from_whl(r, s, "--index-url=http://x"));
    EXPECT_EQ(r.calls().size(), before);
  }
  RecordingRunner r;
  // Without a Python path, install and list fail before any command runs. The package query
  // instead succeeds with an empty optional, which is not the same as a PackageInfo with empty
  // fields.
  PythonSetup none{std::nullopt, true, dir};
  EXPECT_EQ(install_python_package_from_whl(r, none, "pkg-1.0-py3-none-any.whl").error().text(),
            "Error: Python path not set.");
  EXPECT_EQ(get_installed_python_packages(r, none).error().text(), "Error: Python path not set.");
  EXPECT_EQ(*get_orvane_package_info(r, std::nullopt), std::nullopt);
  EXPECT_TRUE(r.calls().empty());
}

// A real interpreter: a fresh venv (standard library, no network) and a tiny
// hand-made wheel of the product package.
TEST(Python, InstallListAndShowInAVenv) {
  TempDir d;
  const std::string py = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const auto venv = d.path / "venv";
  if (std::system((py + " -m venv '" + venv.string() + "' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3 -m venv is not available";
  const auto upload = d.path / "temp/.python";
  stdfs::create_directories(d.path / "build");
  ASSERT_EQ(std::system((py + " " + ORV_TEST_DIR + "/make_wheel.py '" + (d.path / "build").string() +
                         "' orvane 1.2.3 >/dev/null")
                            .c_str()),
            0);
  ::setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);
  ::setenv("PIP_NO_INDEX", "1", 1);
  PythonSetup s{(venv / "bin/python").string(), false, upload};
  SystemRunner runner;

  // pip show prints nothing on standard output for an unknown package, and empty text parses to
  // empty fields. Not installed is therefore a present but blank PackageInfo, not nullopt.
  EXPECT_EQ(**get_orvane_package_info(runner, s.python_path), PackageInfo{});
  const std::string name = "orvane-1.2.3-py3-none-any.whl";
  ASSERT_TRUE(clear_and_create_python_package_install_archive(s, name));
  {
    std::ifstream in(d.path / "build" / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    auto f = append_to_python_package_install_archive(s, name);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(ss.str()));
    ASSERT_TRUE(f->close());
  }
  auto installed = install_python_package_from_whl(runner, s, name);
  ASSERT_TRUE(installed) << installed.error().text();
  auto list = get_installed_python_packages(runner, s);
  ASSERT_TRUE(list);
  EXPECT_NE(std::find(list->begin(), list->end(), Package{"orvane", "1.2.3"}), list->end());
  auto info = get_orvane_package_info(runner, s.python_path);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->name, "orvane");
  EXPECT_EQ((*info)->version, "1.2.3");
  EXPECT_TRUE(stdfs::exists(stdfs::path((*info)->location) / "orvane" / "__init__.py"));

  // A broken wheel: pip's complaint comes back.
  ASSERT_TRUE(clear_and_create_python_package_install_archive(s, "broken-1.0-py3-none-any.whl"));
  ASSERT_TRUE(append_to_python_package_install_archive(s, "broken-1.0-py3-none-any.whl")->write("junk"));
  auto bad = install_python_package_from_whl(runner, s, "broken-1.0-py3-none-any.whl");
  ASSERT_FALSE(bad);
  // rfind with position 0 is a prefix test; the rest of the message is pip's own wording and may
  // vary.
  EXPECT_EQ(bad.error().text().rfind("Error: Failed to install Python package broken-1.0-py3-none-any.whl: ", 0), 0u);
  EXPECT_TRUE(stdfs::exists(upload / "broken-1.0-py3-none-any.whl"));
}

TEST(NetworkJson, AdapterAndRoute) {
  using orv_util::network::AdapterInfo;
  // Given with wlan1 first, but std::map sorts its keys, so eth0 leads the JSON text. Absent
  // optionals are written as null rather than left out.
  std::map<std::string, AdapterInfo> m{{"wlan1", {"b8:27", "10.0.0.2", "Lab"}},
                                       {"eth0", {"b8:28", std::nullopt, std::nullopt}}};
  const std::string text = common::json::to_string(m);
  EXPECT_EQ(text,
            R"({"eth0":{"mac":"b8:28","ip":null,"essid":null},"wlan1":{"mac":"b8:27","ip":"10.0.0.2","essid":"Lab"}})");
  EXPECT_EQ((*common::json::from_str<std::map<std::string, AdapterInfo>>(text)), m);
  EXPECT_EQ(common::json::from_str<AdapterInfo>("true").error().text(),
            "invalid type: boolean `true`, expected struct AdapterInfo");
  EXPECT_EQ(common::json::from_str<orv_util::network::rpi::RoutingTableEntry>("1").error().text(),
            "invalid type: integer `1`, expected struct RoutingTableEntry");
}

}  // namespace sysadmin_test
