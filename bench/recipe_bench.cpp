// CSV answers to input requests, and starting a child through the shared
// command runner against a bare posix_spawn; children that end with the
// server, started by several threads at once.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "orv_app_lib/state/recipe/csv.hpp"
#include "orv_util/command/runner.hpp"

extern char** environ;

namespace {

std::string table(int rows) {
  std::string s = "time,flow,\"note, quoted\"\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(i) + ",1.25,\"ok \"\"" + std::to_string(i) + "\"\"\"\n";
  return s;
}

void BM_CsvUpload(benchmark::State& st) {
  const std::string csv = table(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto r = orv_app_lib::state::recipe::csv::parse_csv_bytes_to_json(csv);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * csv.size()));
}
BENCHMARK(BM_CsvUpload)->Arg(10)->Arg(1000);

void BM_SpawnRunner(benchmark::State& st) {
  orv_util::command::SystemRunner runner;
  for (auto _ : st) {
    auto pid = runner.spawn({{"/bin/true"}});
    if (pid) (void)orv_util::command::wait_child(*pid);
  }
}
BENCHMARK(BM_SpawnRunner)->Unit(benchmark::kMicrosecond);

// Recipes start like this: each thread's spawns should not wait for the
// other threads' children to execute their program.
void BM_SpawnEndingWithServer(benchmark::State& st) {
  orv_util::command::SystemRunner runner;
  orv_util::command::Launch l{{"/bin/true"}};
  l.own_group = true;
  l.ends_with_server = true;
  for (auto _ : st) {
    auto pid = runner.spawn(l);
    if (pid) (void)orv_util::command::wait_child(*pid);
  }
}
BENCHMARK(BM_SpawnEndingWithServer)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_SpawnBare(benchmark::State& st) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : st) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
}
BENCHMARK(BM_SpawnBare)->Unit(benchmark::kMicrosecond);

}  // namespace
