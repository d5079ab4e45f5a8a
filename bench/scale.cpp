// The largest lab the whole server (the orv-app binary, every service
// running) serves within one core with nothing lost. Each lab is users x 254
// recording temperature probes of simulation users; in the physical lab a
// pinch valve on a serial link (a fake controller on a pseudo-terminal) is the
// output of a PID controller ticking every 200 ms. Two python3 recipes of the
// first user ask "get_device_live" and "update_user_params" in turn on the
// recipe socket, every user's room has one Node.js WebSocket client, and one
// HTTP client polls the recipe status (bench/scale_lab.py runs one lab). A lab
// holds when, over the measured window, the server used less than one core,
// no bus receiver reported a lag, every recipe request was answered within
// 100 ms, every poll was answered, and the p99 gap between two valve commands
// the link wrote to its port is within 10% of the period (the same gaps where
// the controller read them are printed too).
//
// Labs of 16, 32, 48, 64, 80, 96, 112, 128 and 160 users are tried in turn
// until one fails twice in a row (ORV_SCALE_USERS="16,80" tries those only).
// Prints a line per lab, then max_devices=<n> and the CPU at 4,064 devices.
// ORV_BENCH_SECONDS sets the measured window of each lab (default 10);
// ORV_SCALE_BINARY another server binary (another tree's, for comparison);
// ORV_SCALE_CLIENT_CPUS (a taskset list) moves everything but the server off
// the CPUs the benchmark was started on.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "bench_proc.hpp"

namespace {

using bench_proc::sh;
using common::json::Json;

constexpr int kPerUser = 254;
constexpr double kPidPeriodMs = 200;

std::string read_all(FILE* p) {
  std::string out;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return out;
}

double num(const Json& j, const char* key, double fallback = -1) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

bool holds(const Json& lab, int users) {
  if (!lab.is_object() || lab.contains("error") || !lab.value("clients_ok", false)) return false;
  return num(lab, "cpu_pct", 1e9) < 100.0 && num(lab, "lags") == 0 && num(lab, "recipe_asked") > 0 &&
         num(lab, "recipe_answered") == num(lab, "recipe_asked") && num(lab, "recipe_late") == 0 &&
         num(lab, "http_asked") > 0 && num(lab, "http_answered") == num(lab, "http_asked") &&
         num(lab, "pid_outputs") > 1 && num(lab, "pid_p99_gap_dev_ms", 1e9) <= 0.1 * kPidPeriodMs &&
         num(lab, "ws_joined") == users;
}

Json run_lab(int users, int seconds) {
  const std::string root = ORV_BENCH_SOURCE_DIR;
  const char* binary = std::getenv("ORV_SCALE_BINARY");
  const char* client_cpus = std::getenv("ORV_SCALE_CLIENT_CPUS");
  std::string cmd = "python3 " + sh(root + "/bench/scale_lab.py") + " " + sh(binary ? binary : ORV_APP_BIN) + " " +
                    sh(root + "/tests/node/node_modules") + " " + std::to_string(users) + " " + std::to_string(seconds);
  if (client_cpus) cmd += " --client-cpus " + sh(client_cpus);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return Json();
  const std::string text = read_all(p);
  ::pclose(p);
  const auto line = text.substr(0, text.find('\n'));
  return Json::parse(line, nullptr, false);
}

std::vector<int> labs_to_try() {
  std::vector<int> out;
  if (const char* env = std::getenv("ORV_SCALE_USERS")) {
    std::stringstream in(env);
    std::string item;
    while (std::getline(in, item, ','))
      if (const int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  if (out.empty()) out = {16, 32, 48, 64, 80, 96, 112, 128, 160};
  return out;
}

void BM_Scale(benchmark::State& st) {
  const char* env = std::getenv("ORV_BENCH_SECONDS");
  const int window = env ? std::max(1, std::atoi(env)) : 10;
  for (auto _ : st) {
    int max_devices = 0;
    double cpu_at_4064 = -1;
    for (const int users : labs_to_try()) {
      auto lab = run_lab(users, window);
      // A lab that fails is tried once more: one stall of a shared machine is not the lab's.
      if (!holds(lab, users)) {
        std::printf("users=%d once more after: %s\n", users, lab.dump().c_str());
        lab = run_lab(users, window);
      }
      const bool ok = holds(lab, users);
      const int devices = users * kPerUser;
      if (devices == 4064) cpu_at_4064 = num(lab, "cpu_pct");
      std::printf("users=%d devices=%d holds=%d %s\n", users, devices, ok ? 1 : 0, lab.dump().c_str());
      std::fflush(stdout);
      if (!ok) break;
      max_devices = devices;
    }
    std::printf("max_devices=%d\ncpu_pct_at_4064=%.1f\n", max_devices, cpu_at_4064);
    std::fflush(stdout);
    st.counters["max_devices"] = max_devices;
    st.counters["cpu_pct_at_4064"] = cpu_at_4064;
  }
}
BENCHMARK(BM_Scale)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
