/*
 * Pins down what SystemSettings derives from its fields: the paths below the root, the database
 * URL, the server addresses and the serial settings of a port. The tests start from
 * default_settings(), change a few fields and compare the accessors' results. Paths are computed
 * on each call from the current root, so one object can be moved from root to root within a test.
 * Serial lookups choose one source for a port, a named entry or the common block, and fill its
 * gaps with built-in values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/system/system_settings.hpp"

namespace layout_test {

namespace fs = std::filesystem;
using common::system::SystemSettings;

TEST(Layout, EveryPathUnderTheRoot) {
  SystemSettings s = SystemSettings::default_settings();
  s.root = "/opt/lab";
  // Holds the path and its expected text side by side, so one loop can check the whole table.
  struct Case {
    fs::path got;
    const char* want;
  };
  const Case cases[] = {
      {s.app_root(), "/opt/lab"},
      {s.bin_path(), "/opt/lab/app.exe"},
      {s.backup_bin_path(), "/opt/lab/app.bkup.exe"},
      {s.local_root(), "/opt/lab/local"},
      {s.database_path(), "/opt/lab/local/app.db"},
      {s.local_lib_path(), "/opt/lab/local/lib"},
      {s.local_logs_path(), "/opt/lab/local/logs"},
      {s.user_logs_path("42"), "/opt/lab/local/logs/42"},
      {s.static_root(), "/opt/lab/static"},
      {s.temp_path(), "/opt/lab/temp"},
      {s.temp_user_path("L"), "/opt/lab/temp/L"},
      {s.user_recipe_stdout_file("L"), "/opt/lab/temp/L/recipe.stdout"},
      {s.user_recipe_stderr_file("7"), "/opt/lab/temp/7/recipe.stderr"},
      {s.app_update_dir(), "/opt/lab/temp/.update"},
      {s.app_update_archive_path(), "/opt/lab/temp/.update/build.zip"},
      {s.app_update_extract_path(), "/opt/lab/temp/.update/extracted"},
      {s.python_package_temp_dir(), "/opt/lab/temp/.python"},
      {s.python_package_temp_archive("a-1.0-py3-none-any.whl"), "/opt/lab/temp/.python/a-1.0-py3-none-any.whl"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, fs::path(c.want));
  EXPECT_EQ(s.database_url(), "sqlite:////opt/lab/local/app.db");
  EXPECT_FALSE(fs::exists(s.local_root()));  // nothing is created
}

TEST(Layout, RootVariants) {
  SystemSettings s = SystemSettings::default_settings();
  s.root = "rel/root/";  // relative and with a trailing separator: kept as written
  EXPECT_EQ(s.local_lib_path(), fs::path("rel/root/local/lib"));
  // The question mark and percent sign are special in URLs, yet they must come through unescaped.
  s.root = "/a?b%c";
  EXPECT_EQ(s.database_url(), "sqlite:////a?b%c/local/app.db");
  // The byte 0xFF can't occur in UTF-8. The path may hold it, but the URL is text, so it appears
  // there as the replacement character, bytes EF BF BD.
  s.root = std::string("/x\xff", 3);
  EXPECT_EQ(s.database_url(), "sqlite:////x\xEF\xBF\xBD/local/app.db");

  s.root.reset();  // the running executable's directory
  // On Linux this link names the running binary, which gives an expected value independent of the
  // code under test.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(s.static_root(), exe.parent_path() / "static");
  EXPECT_EQ(s.database_path(), exe.parent_path() / "local" / "app.db");
  auto name = SystemSettings::current_exe_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, exe.filename().string());
}

TEST(Servers, AddressesAndAccessors) {
  SystemSettings s = SystemSettings::default_settings();
  EXPECT_EQ(s.http_bind_to(), "127.0.0.1:5000");
  EXPECT_EQ(s.ws_bind_to(), "127.0.0.1:8080");
  EXPECT_EQ(s.tcp_bind_to(), "127.0.0.1:59000");
  EXPECT_EQ(s.can_interface(), "can0");
  EXPECT_FALSE(s.secret_key());
  s.servers.http = {"::1", 5000};
  // Host and port are joined by a plain colon: brackets around an IPv6 address are neither added
  // nor removed, and port 0 is printed like any other.
  s.servers.ws = {"[::1]", 0};
  EXPECT_EQ(s.http_bind_to(), "::1:5000");
  EXPECT_EQ(s.ws_bind_to(), "[::1]:0");
}

TEST(Serial, PerPortLookups) {
  using common::system::settings::serial::SerialInterfaceSettings;
  using common::system::settings::serial::SerialSettings;
  // Gathers every per-port answer into one value, so a single comparison also catches a field that
  // changed unexpectedly.
  struct Answers {
    uint32_t baud;
    uint64_t delay, duration;
    std::optional<uint64_t> interval;
    uint64_t transmit;
    std::optional<bool> shared;
    bool blocked;
    bool operator==(const Answers&) const = default;
  };
  auto ask = [](const SerialSettings& s, std::string_view port) {
    return Answers{s.baud_rate(port),
                   s.initialization_delay_ms(port),
                   s.rediscovery_duration_ms(port),
                   s.rediscovery_interval_ms(port),
                   s.transmit_interval_ms(port),
                   s.shared_bus(port),
                   s.port_is_blocked(port)};
  };
  // What a port gets when nothing is configured; the two empty optionals mean there is no built-in
  // choice for them.
  const Answers builtin{115200, 1000, 50, std::nullopt, 5, std::nullopt, false};

  SerialSettings none;
  EXPECT_EQ(ask(none, "/dev/ttyUSB0"), builtin);

  SerialInterfaceSettings common;
  common.baud_rate = 9600;
  common.shared_bus = false;
  common.block = true;  // no effect in `common`
  SerialInterfaceSettings first;
  first.port = "/dev/ttyUSB0";
  first.rediscovery_interval_ms = 250;
  first.block = true;
  SerialInterfaceSettings second;
  second.port = "/dev/ttyUSB0";
  second.baud_rate = 57600;
  SerialInterfaceSettings unnamed;
  unnamed.baud_rate = 1;
  // The unnamed entry stands first, so a lookup that accepted it would show its baud rate of 1.
  SerialSettings s{common, std::vector{unnamed, first, second}};

  // The first matching entry replaces `common` as a whole.
  EXPECT_EQ(ask(s, "/dev/ttyUSB0"), (Answers{115200, 1000, 50, 250, 5, std::nullopt, true}));
  // Exact, case-sensitive match; otherwise `common`.
  EXPECT_EQ(ask(s, "/dev/ttyusb0"), (Answers{9600, 1000, 50, std::nullopt, 5, false, false}));
  // An empty port name doesn't match the entry without a port either: the rate is 9600 from the
  // common block, not 1.
  EXPECT_EQ(ask(s, ""), (Answers{9600, 1000, 50, std::nullopt, 5, false, false}));
  // An entry without `port` is never used, even alone.
  EXPECT_EQ(ask(SerialSettings{std::nullopt, std::vector{unnamed}}, "x"), builtin);

  SystemSettings root = SystemSettings::default_settings();
  root.settings.serial = s;
  EXPECT_TRUE(root.serial_port_is_blocked("/dev/ttyUSB0"));
  // No entry names this port, so the rate comes from the common block through the top-level
  // accessor.
  EXPECT_EQ(root.serial_baud_rate("/dev/ttyS1"), 9600u);
}

}  // namespace layout_test
