// Stored setups through the services the routes call, on one database file.
//
//   BM_UserSetupsPage   one page (20 or 100 rows) of a user holding 10,000
//                       setups, sorted by name: count and page select plus
//                       the JSON reply
//   BM_SaveLiveSetup    a save of the live 20-device simulation setup as a
//                       new stored setup (graph to JSON, name test, insert)

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/response/models.hpp"
#include "orv_app_lib/state/state.hpp"
#include "bench_db.hpp"
#include "orv_entity/crud.hpp"

namespace {
namespace fs = std::filesystem;
using common::types::user::UserId;
namespace web = orv_app_lib::web;

struct Bench {
  fs::path dir;
  std::shared_ptr<orv_entity::DatabaseConnection> conn;
  orv_app_lib::state::AppState state{4096, common::system::SystemSettings::default_settings()};
  web::AppData data;

  static Bench& get() {
    static Bench b = make();
    return b;
  }
  static Bench make() {
    auto db = orv_bench::open_bench_db("stored");
    if (!db.conn.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                         "INSERT INTO setup (name, description, timestamp, public, user_id, setup) "
                         "SELECT printf('setup %05d', (i * 7919) % 10000), 'bench', "
                         "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i, 'unixepoch'), i % 2, 1, "
                         "'{\"devices\":{}}' FROM n"))
      std::abort();
    Bench b{db.dir, std::make_shared<orv_entity::DatabaseConnection>(std::move(db.conn))};
    b.data.insert(b.conn);
    for (int i = 0; i < 20; ++i)
      if (!b.state.setup(UserId::user(1)).add_sim_device("pinch_valve", UserId::user(1), false)) std::abort();
    return b;
  }
  web::Request request(const char* models) const {
    web::Request r;
    r.params = {{"user_id", "1"}, {"models", models}};
    r.data = {&data};
    return r;
  }
};

const web::auth::User kCaller{1, "bench", false, false};

void BM_UserSetupsPage(benchmark::State& st) {
  auto& b = Bench::get();
  auto req = b.request("setups");
  orv_app_lib::db::PaginationRequestQuery q;
  q.per_page = static_cast<std::uint64_t>(st.range(0));
  q.page = 7;
  q.sort_key = "name";
  for (auto _ : st) {
    auto r = orv_app_lib::response::get_users_models(req, q, b.state);
    if (!r || r->status != 200) std::abort();
    benchmark::DoNotOptimize(r->body.data());
  }
}
BENCHMARK(BM_UserSetupsPage)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaveLiveSetup(benchmark::State& st) {
  auto& b = Bench::get();
  auto req = b.request("setups");
  static std::uint64_t n = 0;  // names stay unique across the runs of this benchmark
  for (auto _ : st) {
    web::users::models::SaveUsersModelRequestPayload body;
    body.name = "live " + std::to_string(n++);
    body.current = true;
    body.mode = common::types::mode::Mode::Sim;
    auto r = orv_app_lib::response::save_users_model(req, std::move(body), b.state, kCaller);
    if (!r || r->status != 200) {
      st.SkipWithError(r ? r->body.c_str() : r.error().debug().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SaveLiveSetup)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
