// Latency of another user's GETs (its own stored setup, through the handler
// pool, and the list of accounts) while the guest floods the server: 400
// GETs of its own 7 MB setup, each reset right after its request, then 8
// connections queueing recipes (orv-app/tests/floods_client.py). The server
// binary of this build, and ORV_BENCH_BASE_BIN beside it in the same run
// when set; the machine's load is printed with each.
//
//   ORV_BENCH_BASE_BIN=/path/to/orv-app ./build/bench/bench_http_floods

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_proc.hpp"

namespace {

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void BM_Floods(benchmark::State& st, const char* label, const char* env) {
  const char* binary = env ? std::getenv(env) : ORV_APP_BIN;
  if (!binary || !*binary) {
    st.SkipWithError("no binary");
    return;
  }
  for (auto _ : st) {
    char folder[] = "/tmp/orv-floods-XXXXXX";
    if (!::mkdtemp(folder)) {
      st.SkipWithError("no folder");
      return;
    }
    std::printf("== %s (%s), load %s\n", label, binary, load().c_str());
    const std::string cmd = "python3 " + bench_proc::sh(ORV_FLOODS_CLIENT) + " " + bench_proc::sh(binary) + " " +
                            bench_proc::sh(folder) + " --figures";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[1024];
      while (std::fgets(line, sizeof line, p)) std::fputs(line, stdout);
      ::pclose(p);
    }
    std::printf("   load after %s\n", load().c_str());
    std::fflush(stdout);
    (void)std::system(("rm -rf " + bench_proc::sh(folder)).c_str());
  }
}
BENCHMARK_CAPTURE(BM_Floods, base, "ORV_BENCH_BASE_BIN", "ORV_BENCH_BASE_BIN")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Floods, this_build, "this build", nullptr)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
