#pragma once
// A user session with its application root in a fresh folder, python3 as the
// recipe program, and a receiver that sees every event sent after creation.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_events/events.hpp"
#include "orv_test/temp_dir.hpp"
#include "orv_util/command/runner.hpp"

namespace recipe_test {

namespace fs = std::filesystem;
using common::system::SystemSettings;
using orv_app_lib::state::AppState;
using orv_events::events::GlobalEvent;

using TempRoot = orv_test::TempDir;

inline SystemSettings settings_in(const fs::path& root) {
  SystemSettings s = SystemSettings::default_settings();
  s.root = root.string();
  s.settings.recipe.python_path = "python3";
  s.servers.tcp = {"127.0.0.1", 59123};
  return s;
}

struct Session {
  TempRoot root;
  SystemSettings settings;
  AppState state;
  orv_events::events::GlobalChannels events;

  explicit Session(std::optional<SystemSettings> s = std::nullopt)
      : settings(s ? *s : settings_in(root.path)), state(256, settings), events(state.channels()) {}

  // Every event sent since the last call.
  std::vector<GlobalEvent> drain() {
    std::vector<GlobalEvent> out;
    for (;;) {
      auto r = events.receiver.try_recv();
      if (r.status != orv_events::broadcast::RecvStatus::Ok) break;
      out.push_back(*r.value);
    }
    return out;
  }
};

using orv_test::slurp;

// Polls until `done` holds or 10 s pass.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// State letter of /proc/<pid>/stat; 0 when the process is gone.
inline char proc_state(std::uint64_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

inline bool gone(std::uint64_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// A child of this test that only sleeps; killed and reaped at the end.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    orv_util::command::SystemRunner runner;
    if (auto r = runner.spawn({{"sleep", "60"}})) pid = *r;
  }
  ~Sleeper() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    (void)orv_util::command::wait_child(pid);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
};

}  // namespace recipe_test
