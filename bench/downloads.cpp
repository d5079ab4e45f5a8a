// Archive building and the one-time link registry.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../orv-core/orv-app-lib/src/state/app/zip_writer.hpp"
#include "orv_app_lib/state/app/downloads.hpp"

namespace {

using orv_app_lib::state::app::DownloadRegistry;
using orv_app_lib::web::users::models::DownloadUsersModelsRequestQuery;
using orv_app_lib::web::users::models::UserModel;

// N entries of 4 KiB, as an archive of stored setups.
void BM_ZipArchive(benchmark::State& st) {
  const std::string record(4096, 'x');
  const auto n = static_cast<int>(st.range(0));
  for (auto _ : st) {
    orv_app_lib::state::app::ZipWriter zip(std::chrono::system_clock::now());
    for (int i = 0; i < n; ++i) zip.add("setup" + std::to_string(i) + ".setup", record);
    auto bytes = zip.finish();
    benchmark::DoNotOptimize(bytes);
  }
  // Counts the records' content and leaves out names and archive structure: 10 entries make 40,960
  // bytes per iteration.
  st.SetBytesProcessed(st.iterations() * n * static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_ZipArchive)->Arg(10)->Arg(100)->Arg(1000);

// Prepare and take one link, with `range` links left waiting.
void BM_RegistrySaveTake(benchmark::State& st) {
  DownloadRegistry reg;
  for (int i = 0; i < st.range(0); ++i)
    reg.save_download_data(UserModel::Setups, DownloadUsersModelsRequestQuery::make(std::vector<std::int32_t>{i}, {}));
  // Built once and reused, so an iteration pays for saving and taking but not for making a query.
  // The loop dereferences q.uuid unchecked and so relies on make() having set it.
  const auto q = DownloadUsersModelsRequestQuery::make(std::vector<std::int32_t>{1, 2, 3}, std::nullopt);
  for (auto _ : st) {
    reg.save_download_data(UserModel::Setups, q);
    benchmark::DoNotOptimize(reg.get_download_data(*q.uuid));
  }
}
// Comparing 0 with 1000 waiting links shows whether the cost of a save and take depends on how
// full the registry is.
BENCHMARK(BM_RegistrySaveTake)->Arg(0)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
