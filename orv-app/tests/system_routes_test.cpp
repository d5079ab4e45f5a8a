// The /api/system routes over HTTP (a Python client with a cookie jar against
// an in-process server on port 0). Operating-system programs go to a
// recorder of argument vectors, or to a real interpreter in a venv.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "served.hpp"
#include "common/fs/app/update.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app/api/routes.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/system/status.hpp"
#include "orv_events/events.hpp"
#include "orv_test/log.hpp"
#include "orv_test/temp_dir.hpp"
#include "orv_test/recording_runner.hpp"
#include "orv_util/utf8.hpp"

namespace system_routes_test {

using orv_test::slurp;

namespace {

namespace srv = orv_app_lib::server::server;
namespace stdfs = std::filesystem;
using orv_test::RecordingRunner;
using orv_util::command::Invocation;
using orv_util::command::Output;
using Argv = std::vector<std::vector<std::string>>;

// Returns the raw status of std::system, which is 0 only when the shell ran and the command
// succeeded; callers compare with 0 and nothing else. The shell parses the text, so callers put
// paths in single quotes.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Tests name only the members they change. Designated initializers must follow the order of
// declaration here, so moving a member can break the tests that set several.
struct Options {
  bool rpi = false;
  std::shared_ptr<orv_util::command::CommandRunner> runner;  // the recorder when none
  std::optional<std::string> python_path;
  bool web_files = false;  // serve <root>/static/spa
  std::optional<std::string> cors_origins;
  std::optional<std::string> allowed_hosts;
};

// Builds a server whose application root is the temporary folder of its database, so files the
// routes write land there. A test runs a scenario of the Python client and then looks at what it
// left behind: argument vectors in the recorder, events in the receiver, or files under the root.
// The recorder stays empty when the options bring their own runner.
struct Served {
  orv_test::Db d;
  stdfs::path root = d.dir.path;
  std::shared_ptr<RecordingRunner> rec = std::make_shared<RecordingRunner>();
  std::shared_ptr<orv_app_lib::state::AppState> state;
  // Subscribed before the server starts, so the receiver is already there when the first route
  // sends an event. It is drained by the test only after the scenario.
  std::optional<orv_events::events::GlobalChannels> events;
  // Last member, so the server is destroyed before the events, state, recorder and database it
  // uses.
  std::optional<srv::RunningServer> running;

  explicit Served(Options o = {}) {
    auto settings = common::system::SystemSettings::default_settings();
    settings.root = root.string();
    settings.deployment.rpi = o.rpi;
    settings.deployment.secret_key = "real-secret";
    settings.settings.recipe.python_path = o.python_path;
    state = std::make_shared<orv_app_lib::state::AppState>(64, settings);
    state->status()->assign_build_info({"0.1.0", "v0.0.8"});
    events.emplace(state->channels());

    // The context is moved into the server below, so everything in it has to be set before that
    // call.
    orv_app::api::RouteContext ctx;
    ctx.system->runner = o.runner ? o.runner : rec;
    // Points the network routes at a file under the temporary root, which the tests can read back
    // and the host's own configuration never sees.
    ctx.system->wpa_config = root / "wpa.conf";
    if (o.web_files) {
      stdfs::create_directories(root / "static" / "spa");
      std::ofstream(root / "static" / "spa" / "index.html") << "<html></html>";
    }
    running = orv_test::serve(d, state, std::move(ctx), o.web_files ? root / "static" : stdfs::path(), nullptr,
                              o.cors_origins, o.allowed_hosts);
  }

  // The client receives the root, the scenario name and then the extra arguments. Those are passed
  // on as written, so a caller quotes any value that may hold spaces or shell characters.
  void scenario(const std::string& name, const std::string& args = "") {
    ASSERT_TRUE(running);
    orv_test::run_client("system_client.py", *running, d, orv_test::quote(root) + " " + name + " " + args);
  }
};

}  // namespace

TEST(SystemRoutes, OverviewSortedMaskedAndWithoutDatabase) { Served().scenario("overview"); }

// Every route of the table by every kind of caller: the access gate's verdict
// (refused with "unauthorized" or not). Power commands reach the recorder
// only for the administrator.
TEST(Access, EveryRouteByEveryCaller) {
  // The power commands are expected only on the appliance, hence rpi; the counts below would
  // otherwise have nothing to count.
  Served s(Options{.rpi = true});
  s.scenario("access_matrix");
  std::size_t shutdowns = 0, reboots = 0;
  for (const auto& a : s.rec->argvs()) {
    // The comparison adds 0 or 1. The whole vector has to match, so a command with other arguments
    // is not counted.
    shutdowns += a == std::vector<std::string>{"/usr/bin/sudo", "shutdown", "now"};
    reboots += a == std::vector<std::string>{"/usr/bin/sudo", "reboot", "now"};
  }
  EXPECT_EQ(shutdowns, 1u);  // the administrator only
  EXPECT_EQ(reboots, 1u);
}

// Every route that changes state by pages of every origin, with the
// administrator's cookie: the refused ones reach no handler. Of the table's 25
// kinds of page, 8 are served: as many quits, restarts and power commands. A
// refused origin is logged in its diagnostic form, never as the bytes sent.
TEST(Access, StateChangingRoutesFromEveryKindOfPage) {
  // Created before the server so that it covers the server's whole life. The pattern "%v" captures
  // the bare message, which lets the lines below be compared as whole strings.
  orv_test::LogCapture warnings("orv_app_lib::server", spdlog::level::warn, "%v");
  const auto t0 = std::chrono::steady_clock::now();
  Served s(Options{.rpi = true, .cors_origins = "https://front.example", .allowed_hosts = "lab.test"});
  s.scenario("origin_matrix");
  std::size_t shutdowns = 0, reboots = 0;
  for (const auto& a : s.rec->argvs()) {
    shutdowns += a == std::vector<std::string>{"/usr/bin/sudo", "shutdown", "now"};
    reboots += a == std::vector<std::string>{"/usr/bin/sudo", "reboot", "now"};
  }
  EXPECT_EQ(shutdowns, 8u);
  EXPECT_EQ(reboots, 8u);
  using Kind = orv_events::events::GlobalEvent::Kind;
  std::size_t quits = 0, restarts = 0;
  for (;;) {
    // Drains what the scenario left without waiting: an empty or closed channel ends the loop.
    auto r = s.events->receiver.try_recv();
    if (r.status == orv_events::broadcast::RecvStatus::Empty || r.status == orv_events::broadcast::RecvStatus::Closed)
      break;
    // Any other status is passed over and reading goes on, since only Ok comes with an event to
    // look at.
    if (r.status != orv_events::broadcast::RecvStatus::Ok) continue;
    quits += r.value->kind() == Kind::Shutdown;
    restarts += r.value->kind() == Kind::Restart;
  }
  EXPECT_EQ(quits, 8u);
  EXPECT_EQ(restarts, 8u);
  // One line a second at most per origin.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  std::size_t evil = 0;
  for (const auto& line : warnings.lines()) evil += line == "Refused request from origin \"https://evil.example\"";
  EXPECT_GE(evil, 1u) << warnings.text();
  // The elapsed time is cut to whole seconds, so one is added for the line at the start. In 2.7
  // seconds, lines at 0, 1 and 2 seconds are possible: 2 + 1 = 3.
  EXPECT_LE(evil, static_cast<std::size_t>(seconds.count()) + 1) << warnings.text();
  // Holds for every captured warning, not just those about the one origin counted above.
  for (const auto& line : warnings.lines())
    EXPECT_TRUE(orv_util::utf8::is_valid(line) && !orv_util::utf8::has_control(line)) << line;
}

TEST(SystemRoutes, LocalLibraryTreeFilesUploadAndDelete) { Served().scenario("library"); }

TEST(SystemRoutes, PlantedLinksAndFifosNeverReachOutside) {
  Options o;
  // Gives the server a static folder with an index page under the root; without this option it
  // gets an empty path.
  o.web_files = true;
  Served(o).scenario("planted");
}

TEST(SystemRoutes, ControlCharactersInNamesNeverReachOutside) {
  Options o;
  o.web_files = true;
  Served(o).scenario("control_bytes");
}

TEST(SystemRoutes, ApplicationSettingsAndControl) {
  Served s;
  s.scenario("settings");
  using Kind = orv_events::events::GlobalEvent::Kind;
  std::vector<Kind> seen;
  // Here anything but Ok ends the loop, and the list is compared whole: one shutdown followed by
  // one restart, with no other event before, between or after them.
  while (true) {
    auto r = s.events->receiver.try_recv();
    if (r.status != orv_events::broadcast::RecvStatus::Ok) break;
    seen.push_back(r.value->kind());
  }
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::Shutdown, Kind::Restart}));
}

// A signed package in two chunks is checked and unpacked after the reply;
// failures leave their step in the record and no update folder.
TEST(SystemRoutes, ApplicationUpdateUploadAndExtraction) {
  // The signing key is made afresh for each run and kept in a folder of its own, outside the
  // application root.
  orv_test::TempDir keys;
  const auto pem = keys.path / "key.pem";
  ASSERT_EQ(sh("openssl genpkey -algorithm ed25519 -out '" + pem.string() + "' 2>/dev/null"), 0);
  const auto hex = keys.path / "pub.hex";
  // Writes the public half as hexadecimal text. An Ed25519 public key has 32 bytes, so the first
  // 64 characters are the key, and taking just those drops the line end.
  ASSERT_EQ(sh(std::string("python3 ") + ORV_SOURCE_DIR + "/scripts/sign_update.py --public-key '" + pem.string() +
               "' > '" + hex.string() + "'"),
            0);
  ::setenv("UPDATE_PUBLIC_KEY", slurp(hex).substr(0, 64).c_str(), 1);
  // Built after the environment variable is set, so the key is present at whatever moment the
  // server reads it.
  Served s;
  // The client gets the private key file and the target triple of the running build, which keeps
  // the test independent of the platform it runs on.
  s.scenario("update", orv_test::quote(pem) + " " + std::string(common::fs::app::running_target_triple()));
  ::unsetenv("UPDATE_PUBLIC_KEY");
}

// On the appliance the network programs run as argument vectors; the
// passphrase goes through standard input only.
TEST(SystemRoutes, NetworkCommandsOnTheAppliance) {
  Served s(Options{.rpi = true});
  // Plays the network programs by looking at the argument vector. A command that matches no branch
  // gets the default output, and the handler has to be in place before the scenario starts.
  s.rec->set_handler([](const Invocation& inv) -> orv_util::command::RunResult {
    Output o;
    const auto& a = inv.argv;
    // Behind sudo the program is the second element, otherwise the first. The size is checked
    // because ifconfig comes as a single element. The scan text holds a repeated name, a quoted
    // one, an empty one, one with outer spaces and a line that merely contains "SSID".
    if (a.size() > 1 && a[1] == "/sbin/iw")
      o.out = "BSS 1\n\tSSID: lab-net\n\tSSID:\"lab-net\"\n\tSSID: \n\tSSID:   guest net \n\t* SSID List\n";
    if (a.size() > 1 && a[1] == "wpa_passphrase") {
      // The refusal is chosen by what arrives on standard input, including its line end, so it
      // also depends on the passphrase being sent that way.
      if (inv.input == std::optional<std::string>("refused!\n")) {
        o.exit_code = 1;
        o.out = "Passphrase must be 8..63 characters";
      } else {
        // Like the real program, this repeats the passphrase in clear in a "#psk" comment; the
        // file expected at the end has no such line.
        o.out = "network={\n\tssid=\"" + a[2] + "\"\n\t#psk=\"secret\"\n\tpsk=0123abcd\n}\n";
      }
    }
    if (a[0] == "/sbin/ifconfig")
      o.out =
          "wlan1: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
          "        inet 10.0.0.7  netmask 255.255.255.0\n"
          "        ether b8:27:eb:00:00:01  txqueuelen 1000\n";
    if (a[0] == "/sbin/iwgetid") o.out = "wlan1     ESSID:\"lab-net\"\n";
    return o;
  });
  s.scenario("network");

  const std::string essid = "it's lab; rm -rf / $(x)";
  // Order and number both count. The name with quotes, a semicolon and "$(x)" stays a single
  // argument, so no shell has split or expanded it. The refused "other" is followed by no second
  // reconfigure.
  const Argv want = {
      {"/usr/bin/sudo", "/sbin/iw", "dev", "wlan1", "scan"},
      {"/usr/bin/sudo", "wpa_passphrase", essid},
      {"/usr/bin/sudo", "/sbin/wpa_cli", "-i", "wlan1", "reconfigure"},
      {"/usr/bin/sudo", "wpa_passphrase", "other"},
      {"/sbin/ifconfig"},
      {"/sbin/iwgetid", "wlan1"},
  };
  EXPECT_EQ(s.rec->argvs(), want);
  const auto calls = s.rec->calls();
  // Stops the test before the second call is read if fewer were recorded. That call is the first
  // wpa_passphrase, and its input is the passphrase plus one line end.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].input, std::optional<std::string>("pass phrase $(x)\n"));
  // The refused passphrase kept the joined network's file.
  const auto conf = s.root / "wpa.conf";
  EXPECT_EQ(slurp(conf),
            "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\nupdate_config=1\ncountry=US\n\n"
            "network={\n\tssid=\"" +
                essid + "\"\n\tpsk=0123abcd\n}");
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  // The file holds a network key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SystemRoutes, ClockAndPowerOnTheAppliance) {
  // Declared before the server because the handler keeps a reference to it.
  int runs = 0;
  Served s(Options{.rpi = true});
  s.rec->set_handler([&runs](const Invocation& inv) -> orv_util::command::RunResult {
    Output o;
    // The second reboot fails.
    if (inv.argv.size() > 1 && inv.argv[1] == "reboot" && ++runs == 2) o.exit_code = 1;
    return o;
  });
  s.scenario("clock_power");
  // A command that fails is recorded as well, which is why the reboot stands here twice. The date
  // is passed with a trailing Z, as UTC, so the time zone of the machine does not shift it.
  const Argv want = {
      {"/usr/bin/sudo", "date", "-s", "2024-02-29 23:59:59Z"},
      {"/usr/bin/sudo", "shutdown", "now"},
      {"/usr/bin/sudo", "reboot", "now"},
      {"/usr/bin/sudo", "reboot", "now"},
  };
  EXPECT_EQ(s.rec->argvs(), want);
}

TEST(SystemRoutes, OffTheApplianceNothingRuns) {
  Served s;
  s.scenario("offline");
  EXPECT_TRUE(s.rec->calls().empty());
  // Besides running no program, the routes must not leave a network configuration behind.
  EXPECT_FALSE(stdfs::exists(s.root / "wpa.conf"));
}

// A real interpreter: a venv of the standard library and a wheel made here.
TEST(SystemRoutes, PythonPackagesInAVenv) {
  orv_test::TempDir d;
  const auto venv = d.path / "venv";
  // Tried in two steps because a venv can be created and still lack a working pip; either failure
  // skips the test.
  if (sh("python3 -m venv '" + venv.string() + "' >/dev/null 2>&1") != 0 ||
      sh("'" + (venv / "bin/python").string() + "' -m pip --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 venv with pip is not available";
  // The wheel is made locally, and PIP_NO_INDEX below keeps pip away from any package index, so
  // the install can draw only on this file.
  ASSERT_EQ(sh(std::string("python3 ") + ORV_SOURCE_DIR + "/orv-core/common/tests/make_wheel.py '" + d.path.string() +
               "' orvane 1.2.3 >/dev/null"),
            0);
  ::setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);
  ::setenv("PIP_NO_INDEX", "1", 1);
  // The real runner replaces the recorder, so these pip commands do run, but with the interpreter
  // of the venv and not the one of the host.
  Served s(Options{.runner = std::make_shared<orv_util::command::SystemRunner>(),
                   .python_path = (venv / "bin/python").string()});
  s.scenario("python", orv_test::quote(d.path / "orvane-1.2.3-py3-none-any.whl"));
}

TEST(SystemRoutes, PythonPackageCommandsOnTheAppliance) {
  Served s(Options{.rpi = true, .python_path = "/opt/py/bin/python"});
  // Queued before the scenario, because the first command is the package listing that takes it.
  // One line is a proper name and version, one has no separator and one has two.
  s.rec->push_output("orvane==1.2.3\nodd line\na==b==c\n");
  s.scenario("python_recorded");
  // The install is expected to name the copy under the application root, by its full path.
  const auto staged = (s.root / "temp" / ".python" / "pkg-1.0-py3-none-any.whl").string();
  const Argv want = {
      {"/usr/bin/sudo", "/opt/py/bin/python", "-m", "pip", "list", "--format=freeze"},
      {"/usr/bin/sudo", "/opt/py/bin/python", "-m", "pip", "install", "--upgrade", staged},
  };
  EXPECT_EQ(s.rec->argvs(), want);
}

}  // namespace system_routes_test
