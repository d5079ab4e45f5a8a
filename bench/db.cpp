// Audit events through the job queue against raw batched inserts into the
// same table, in one run on one database file.
//
//   BM_RawBatchedInsert   rows per second, 1000 rows per transaction
//   BM_QueuedEventBurst   100,000 events pushed at once, timed until the
//                         last one is stored; "lost" counts missing rows

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "bench_db.hpp"
#include "orv_entity/crud.hpp"

namespace {
namespace fs = std::filesystem;
using namespace orv_app_lib;
using db::log_event::LogEvent;
using db::log_event::user::UserLogEvent;
using db::log_event::user::UserLogEventType;

// Stores one and the same login event in the log_event table by two routes, so their rates can be
// compared. Database::get() opens the file on first use and hands both benchmarks the same
// connection. The raw route inserts the event's model inside explicit transactions; the queued
// route pushes its serialized payload to a job queue that works on that connection and polls until
// nothing is pending. Rows from earlier runs stay in the table, so losses come from the difference
// of two counts.
struct Database {
  fs::path dir;
  orv_entity::DatabaseConnection conn;

  static Database& get() {
    static Database d = make();
    return d;
  }
  static Database make() {
    auto db = orv_bench::open_bench_db("db");
    return Database{db.dir, std::move(db.conn)};
  }
  // The value arrives through the row callback. A failed query or a value that is not an integer
  // leaves the result at 0.
  std::int64_t rows() const {
    std::int64_t n = 0;
    (void)conn.query("SELECT count(*) AS n FROM log_event", {}, [&](const orv_entity::Row& r) -> orv_entity::DbStatus {
      auto v = r.get("n", orv_entity::ColumnKind::Integer);
      if (v && std::holds_alternative<std::int64_t>(v->storage())) n = std::get<std::int64_t>(v->storage());
      return orv_util::Ok{};
    });
    return n;
  }
};

const LogEvent kEvent{UserLogEvent{1, UserLogEventType::Login, std::string("bench")}};

void BM_RawBatchedInsert(benchmark::State& state) {
  auto& d = Database::get();
  constexpr int kBatch = 1000;
  const auto& e = std::get<UserLogEvent>(kEvent.event);
  for (auto _ : state) {
    auto tx = d.conn.begin();
    if (!tx) {
      state.SkipWithError("begin failed");
      break;
    }
    // Inserting through tx->db() puts the rows inside this transaction, so one commit covers all
    // 1000.
    for (int i = 0; i < kBatch; ++i)
      if (!orv_entity::insert(tx->db(), e.to_model())) state.SkipWithError("insert failed");
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawBatchedInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueuedEventBurst(benchmark::State& state) {
  auto& d = Database::get();
  const auto burst = static_cast<std::int64_t>(state.range(0));
  // Serialized once before the loop, so the measured time covers queueing and storing but not
  // building the payload.
  const std::string payload = kEvent.to_payload();
  std::int64_t lost = 0;
  for (auto _ : state) {
    const auto before = d.rows();
    jobs::Queue queue;
    queue.start(jobs::configure(jobs::WorkerConfig{}), jobs::JobState::make("bench", d.conn));
    for (std::int64_t i = 0; i < burst; ++i) queue.push(std::string(jobs::kLogEventJob), payload);
    while (queue.pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queue.stop();
    // With 5000 rows before a burst of 2000 and 7000 after it, this adds 0; with 6990 after it,
    // 10.
    lost += burst - (d.rows() - before);
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["lost"] = static_cast<double>(lost);
}
// Real time is used because the main thread mostly sleeps while the queue works, so its own CPU
// time would make the rate look far too high.
BENCHMARK(BM_QueuedEventBurst)->Arg(2'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
