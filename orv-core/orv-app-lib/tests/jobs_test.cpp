#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/jobs/journal.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_test/temp_dir.hpp"

namespace jobs_test {

using namespace orv_app_lib::jobs;
using namespace std::chrono;

TEST(Jobs, RetriesWithBackoffThenDrops) {
  std::mutex mu;
  std::vector<steady_clock::time_point> runs;
  std::vector<system_clock::time_point> queued;
  WorkerConfig cfg;
  cfg.register_job(
      "fail", "default",
      [&](std::string_view, const JobState&, const JobContext& ctx) -> JobStatus {
        std::lock_guard lk(mu);
        runs.push_back(steady_clock::now());
        queued.push_back(ctx.queued_at);
        EXPECT_EQ(ctx.attempt, runs.size());
        return orv_util::err(std::string("database is locked"));
      },
      2);
  Queue q;
  q.start(cfg, JobState::make("JobState", std::nullopt));
  JobSettings s;
  s.backoff_base = milliseconds(20);
  ASSERT_TRUE(q.push("fail", "{}", s));
  for (const auto end = steady_clock::now() + seconds(60); q.pending() && steady_clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(q.pending(), 0u);
  std::lock_guard lk(mu);
  ASSERT_EQ(runs.size(), 6u);  // first run and five retries
  for (size_t n = 1; n < runs.size(); ++n) {
    auto gap = duration_cast<milliseconds>(runs[n] - runs[n - 1]);
    EXPECT_GE(gap.count(), 20 << (n - 1)) << n;
    EXPECT_EQ(queued[n], queued[0]);  // the queued time stays the first one
  }
}

TEST(Jobs, StopDrainsQueuedAndDelayedJobs) {
  std::atomic<int> done{0};
  std::atomic<int> attempts{0};
  WorkerConfig cfg;
  cfg.register_job(
      "slow", "default",
      [&](std::string_view, const JobState&, const JobContext&) -> JobStatus {
        std::this_thread::sleep_for(milliseconds(5));
        ++done;
        return orv_util::Ok{};
      },
      1);
  cfg.register_job(
      "flaky", "default",
      [&](std::string_view, const JobState&, const JobContext& c) -> JobStatus {
        ++attempts;
        if (c.attempt < 2) return orv_util::err(std::string("once"));
        ++done;
        return orv_util::Ok{};
      },
      1);
  Queue q;
  q.start(cfg, JobState::make("JobState", std::nullopt));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.push("slow", "{}"));
  JobSettings later;
  later.backoff_base = seconds(600);  // only the stop runs its retry
  ASSERT_TRUE(q.push("flaky", "{}", later));
  EXPECT_EQ(q.stop(seconds(60)), 0u);
  EXPECT_EQ(done.load(), 21);
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_FALSE(q.push("slow", "{}"));
}

TEST(Jobs, StopIsBounded) {
  WorkerConfig cfg;
  cfg.register_job(
      "slow", "default",
      [](std::string_view, const JobState&, const JobContext&) -> JobStatus {
        std::this_thread::sleep_for(milliseconds(200));
        return orv_util::Ok{};
      },
      1);
  Queue q;
  q.start(cfg, JobState::make("JobState", std::nullopt));
  for (int i = 0; i < 100; ++i) q.push("slow", "{}");
  auto t0 = steady_clock::now();
  // The bound itself is under test: the jobs take 20 s in all, so a stop that
  // keeps to its bound (plus the job it waits for) ends far earlier, at any load.
  auto left = q.stop(milliseconds(200));
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
  EXPECT_GT(left, 50u);
}

TEST(Jobs, SaveUserRecordablesReadsItsArgument) {
  auto cfg = configure(WorkerConfig{});
  ASSERT_TRUE(cfg.jobs().count(std::string(kSaveUserRecordablesJob)));
  const auto& fn = cfg.jobs().at(std::string(kSaveUserRecordablesJob)).second;
  JobState st = JobState::make("JobState", std::nullopt);
  JobContext ctx;
  EXPECT_TRUE(fn(R"({"uid":3,"message":"m","x":1})", st, ctx));
  EXPECT_TRUE(fn(R"([3,"m"])", st, ctx));
  EXPECT_FALSE(fn(R"({"message":"m"})", st, ctx));
  EXPECT_FALSE(fn(R"({"uid":3000000000,"message":"m"})", st, ctx));
  EXPECT_EQ((SaveUserRecordables{3, "m"}.to_json()), R"({"uid":3,"message":"m"})");
}

TEST(Jobs, BatchKindTakesReadyJobsTogetherAndRetriesFailedItems) {
  std::mutex mu;
  std::vector<size_t> sizes;
  std::map<std::string, int> runs;
  WorkerConfig cfg;
  cfg.register_batch_job(
      "batch", "default",
      [&](const std::vector<BatchItem>& items, const JobState&) {
        std::lock_guard lk(mu);
        sizes.push_back(items.size());
        std::vector<JobStatus> out;
        for (const auto& i : items) {
          const int n = ++runs[std::string(i.arg)];
          const bool fail = i.arg.starts_with("bad") && n == 1;
          EXPECT_EQ(i.context.attempt, static_cast<unsigned>(n));
          out.push_back(fail ? JobStatus(orv_util::err(std::string("once"))) : orv_util::Ok{});
        }
        return out;
      },
      1);
  cfg.register_job(
      "other", "default",
      [&](std::string_view, const JobState&, const JobContext&) -> JobStatus {
        std::lock_guard lk(mu);
        ++runs["other"];
        return orv_util::Ok{};
      },
      1);
  Queue q;
  JobSettings s;
  s.backoff_base = milliseconds(10);
  // Queued before the worker starts, so the first run sees them all.
  const int total = static_cast<int>(kMaxBatch) + 100;
  for (int i = 0; i < total; ++i) ASSERT_TRUE(q.push("batch", (i % 100 == 0 ? "bad" : "ok") + std::to_string(i), s));
  ASSERT_TRUE(q.push("other", "{}", s));
  q.start(cfg, JobState::make("JobState", std::nullopt));
  for (const auto end = steady_clock::now() + seconds(60); q.pending() && steady_clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(q.pending(), 0u);
  std::lock_guard lk(mu);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), kMaxBatch);
  EXPECT_EQ(runs.size(), static_cast<size_t>(total) + 1);
  for (const auto& [arg, n] : runs) EXPECT_EQ(n, arg.starts_with("bad") ? 2 : 1) << arg;
}

namespace {

// A store whose storage can fail: runs fail as storage failures while
// `full` holds, and the stored arguments are kept in the order stored.
struct Store {
  std::mutex mu;
  std::vector<std::string> stored;
  std::atomic<bool> full{false};
  std::atomic<int> runs{0};

  JobStatus run(std::string_view arg) {
    ++runs;
    if (full) return orv_util::err(JobFailure("Database(Exec(\"database or disk is full\"))", true));
    std::lock_guard lk(mu);
    stored.emplace_back(arg);
    return orv_util::Ok{};
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return stored;
  }
};

bool eventually(const std::function<bool()>& f, milliseconds within = milliseconds(10000)) {
  const auto until = steady_clock::now() + within;
  while (!f()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

}  // namespace

// However long the storage fails, a job failing on it is never dropped:
// it waits with the jobs queued after it, and once a write succeeds they are
// all stored in the order they were queued. Waiting is no failed retry.
TEST(Jobs, StorageFailuresWaitInOrderAndAreNeverDropped) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch kind" : "single kind");
    Store store;
    WorkerConfig cfg;
    if (batch) {
      cfg.register_batch_job(
          "event", "default",
          [&](const std::vector<BatchItem>& items, const JobState&) {
            std::vector<JobStatus> out;
            for (const auto& i : items) out.push_back(store.run(i.arg));
            return out;
          },
          1);
    } else {
      cfg.register_job(
          "event", "default", [&](std::string_view arg, const JobState&, const JobContext&) { return store.run(arg); },
          1);
    }
    auto backlog = std::make_shared<StorageBacklog>();
    Queue q;
    q.share_backlog(backlog);
    q.start(cfg, JobState::make("JobState", std::nullopt));
    JobSettings s;
    s.backoff_base = milliseconds(2);
    store.full = true;
    for (const auto& a : numbered(0, 50)) ASSERT_TRUE(q.push("event", a, s));
    // Far more tries than five retries would allow, none stored, none dropped.
    ASSERT_TRUE(eventually([&] { return store.runs.load() >= 10; }));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(store.taken().empty());
    EXPECT_EQ(q.pending(), 50u);
    // (a try moves them out of the backlog while it runs)
    EXPECT_TRUE(eventually([&] { return backlog->waiting() == 50; }));
    // Queued while others wait: behind them.
    for (const auto& a : numbered(50, 60)) ASSERT_TRUE(q.push("event", a, s));
    store.full = false;
    ASSERT_TRUE(eventually([&] { return q.pending() == 0; }));
    EXPECT_EQ(store.taken(), numbered(0, 60));
    EXPECT_EQ(backlog->waiting(), 0u);
    EXPECT_EQ(q.stop(milliseconds(100)), 0u);
    EXPECT_EQ(backlog->unstored(), 0u);
  }
}

// Other failures keep their five retries and are then dropped, even while
// jobs of another kind wait for the storage.
TEST(Jobs, OtherFailuresStillEndAfterTheirRetries) {
  Store store;
  std::atomic<int> broken_runs{0};
  WorkerConfig cfg;
  cfg.register_job(
      "event", "default", [&](std::string_view arg, const JobState&, const JobContext&) { return store.run(arg); }, 1);
  cfg.register_job(
      "broken", "default",
      [&](std::string_view, const JobState&, const JobContext&) -> JobStatus {
        ++broken_runs;
        return orv_util::err(JobFailure("Database(Exec(\"FOREIGN KEY constraint failed\"))"));
      },
      1);
  Queue q;
  q.start(cfg, JobState::make("JobState", std::nullopt));
  JobSettings s;
  s.backoff_base = milliseconds(2);
  store.full = true;
  ASSERT_TRUE(q.push("event", "kept", s));
  ASSERT_TRUE(q.push("broken", "{}", s));
  ASSERT_TRUE(eventually([&] { return broken_runs.load() == 6 && q.pending() == 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(broken_runs.load(), 6);
  store.full = false;
  ASSERT_TRUE(eventually([&] { return q.pending() == 0; }));
  EXPECT_EQ(store.taken(), std::vector<std::string>{"kept"});
}

// A full backlog refuses what would queue more; below the limit it admits
// again. Jobs handed over anyway still wait.
TEST(Jobs, AFullBacklogRefusesUntilItDrains) {
  Store store;
  WorkerConfig cfg;
  cfg.register_job(
      "event", "default", [&](std::string_view arg, const JobState&, const JobContext&) { return store.run(arg); }, 1);
  auto backlog = std::make_shared<StorageBacklog>(5);
  auto q = std::make_shared<Queue>();
  q->share_backlog(backlog);
  q->start(cfg, JobState::make("JobState", std::nullopt));
  JobSettings s;
  s.backoff_base = milliseconds(1000);  // no try before the checks below
  store.full = true;
  EXPECT_TRUE(admit(q));
  for (const auto& a : numbered(0, 6)) ASSERT_TRUE(q->push("event", a, s));
  ASSERT_TRUE(eventually([&] { return backlog->waiting() == 6; }));
  EXPECT_FALSE(q->admits());
  auto refused = admit(q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), "Generic(\"audit trail full: storage unavailable\")");
  EXPECT_TRUE(refused.error().is_unavailable());
  EXPECT_TRUE(admit(std::optional<QueueHandle>()));
  store.full = false;
  ASSERT_TRUE(eventually([&] { return q->pending() == 0; }));
  EXPECT_TRUE(admit(q));
  EXPECT_EQ(store.taken(), numbered(0, 6));
}

// A queue of one set, storing into a Store with one worker.
struct InASet {
  Store store;
  QueueSet set;
  std::shared_ptr<Queue> q = std::make_shared<Queue>();
  InASet() {
    WorkerConfig cfg;
    cfg.register_job(
        "event", "default", [this](std::string_view arg, const JobState&, const JobContext&) { return store.run(arg); },
        1);
    set.add(q);
    q->start(cfg, JobState::make("JobState", std::nullopt));
  }
  // `n` jobs queued while the storage fails, all waiting for it.
  void waiting(int n, JobSettings s) {
    store.full = true;
    for (const auto& a : numbered(0, n)) ASSERT_TRUE(q->push("event", a, s));
    ASSERT_TRUE(eventually([&] { return set.backlog()->waiting() == static_cast<size_t>(n); }));
  }
};

// A stop while the storage still fails tries until its bound, then counts
// what is left in the shared backlog; freed during the stop, all is stored.
TEST(Jobs, AStopThatCannotStoreCountsWhatIsLeft) {
  JobSettings s;
  s.backoff_base = milliseconds(2000);  // the stop tries far more often
  InASet full;
  full.waiting(7, s);
  const int before = full.store.runs.load();
  const auto t0 = steady_clock::now();
  EXPECT_EQ(full.q->stop(milliseconds(400)), 7u);
  EXPECT_GE(steady_clock::now() - t0, milliseconds(390));
  EXPECT_GE(full.store.runs.load() - before, 3);
  EXPECT_EQ(full.set.backlog()->unstored(), 7u);
  EXPECT_EQ(full.set.backlog()->waiting(), 0u);
  // A second stop counts nothing more.
  EXPECT_EQ(full.q->stop(milliseconds(10)), 0u);
  EXPECT_EQ(full.set.backlog()->unstored(), 7u);

  InASet freed;
  freed.waiting(3, s);
  std::thread freeing([&] {
    std::this_thread::sleep_for(milliseconds(150));
    freed.store.full = false;
  });
  EXPECT_EQ(freed.q->stop(milliseconds(3000)), 0u);
  freeing.join();
  EXPECT_EQ(freed.store.taken(), numbered(0, 3));
  EXPECT_EQ(freed.set.backlog()->unstored(), 0u);
}

namespace {

// One kind, "event", storing into `store` with one worker.
WorkerConfig storing_into(Store& store) {
  WorkerConfig cfg;
  cfg.register_job(
      "event", "default", [&store](std::string_view arg, const JobState&, const JobContext&) { return store.run(arg); },
      1);
  return cfg;
}

}  // namespace

// What waits for the storage is in the journal before the queue takes it:
// the file a stop leaves, and the file as it is at any moment (what a crash
// leaves), each hold every waiting job; the next start stores them in order
// and empties the file. A record cut short (the write in flight at a crash)
// ends what is read, the records before it are stored.
TEST(Jobs, WhatWaitsIsKeptInTheJournalAcrossAStopAndACrash) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "stop");
    orv_test::TempDir dir;
    const auto path = dir.path / std::string(kJournalFile);
    auto backlog = std::make_shared<StorageBacklog>(100);
    ASSERT_TRUE(backlog->keep_in(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), 100 * journal::kSlotBytes);  // reserved up front
    Store full;
    full.full = true;
    auto q = std::make_shared<Queue>();
    q->share_backlog(backlog);
    q->start(storing_into(full), JobState::make("JobState", std::nullopt));
    JobSettings s;
    s.backoff_base = milliseconds(5);
    for (const auto& a : numbered(0, 20)) ASSERT_TRUE(q->push("event", a, s));
    ASSERT_TRUE(eventually([&] { return backlog->waiting() == 20; }));
    // Taken while the others wait: in the file when push returns.
    for (const auto& a : numbered(20, 30)) ASSERT_TRUE(q->push("event", a, s));
    std::filesystem::path left = path;
    if (crash) {
      left = dir.path / "at-the-crash";
      std::filesystem::copy_file(path, left);
    } else {
      EXPECT_EQ(q->stop(milliseconds(50)), 30u);
      EXPECT_EQ(backlog->kept(), 30u);
      EXPECT_EQ(backlog->unstored(), 0u);
    }
    auto kept = journal::read_waiting(left);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 30u);
    // The last record cut in half: the 29 before it are read.
    const auto cut = dir.path / "cut";
    std::filesystem::copy_file(left, cut);
    ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(29 * journal::kSlotBytes + 30)), 0);
    auto before_cut = journal::read_waiting(cut);
    ASSERT_TRUE(before_cut);
    EXPECT_EQ(before_cut->size(), 29u);

    Store room;
    ASSERT_TRUE(store_journal(left, storing_into(room), JobState::make("start", std::nullopt)));
    EXPECT_EQ(room.taken(), numbered(0, 30));
    auto emptied = journal::read_waiting(left);
    ASSERT_TRUE(emptied);
    EXPECT_TRUE(emptied->empty());
    ASSERT_TRUE(store_journal(left, storing_into(room), JobState::make("start", std::nullopt)));
    EXPECT_EQ(room.taken().size(), 30u);
    q->stop(milliseconds(0));
  }
}

// A start whose journal cannot be stored ends with one line naming the file
// and keeps it; a refused row is that job's failure alone; no file, nothing.
TEST(Jobs, AJournalThatCannotBeStoredIsKept) {
  orv_test::TempDir dir;
  const auto path = dir.path / "journal";
  EXPECT_TRUE(store_journal(path, WorkerConfig{}, JobState::make("start", std::nullopt)));
  {
    auto j = journal::Journal::open(path, 8);
    ASSERT_TRUE(j);
    std::vector<journal::Entry> entries{{"event", "a", {}}, {"event", "refused", {}}, {"event", "b", {}}};
    EXPECT_EQ((*j)->append({&entries[0], &entries[1], &entries[2]}).size(), 3u);
  }
  Store full;
  full.full = true;
  auto failed = store_journal(path, storing_into(full), JobState::make("start", std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot store the audit events kept in " + path.string() +
                                ": Database(Exec(\"database or disk is full\"))");
  auto kept = journal::read_waiting(path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 3u);
  Store room;
  WorkerConfig cfg;
  cfg.register_job(
      "event", "default",
      [&room](std::string_view arg, const JobState&, const JobContext&) -> JobStatus {
        if (arg == "refused") return orv_util::err(JobFailure("Database(Exec(\"FOREIGN KEY constraint failed\"))"));
        return room.run(arg);
      },
      1);
  ASSERT_TRUE(store_journal(path, cfg, JobState::make("start", std::nullopt)));
  EXPECT_EQ(room.taken(), (std::vector<std::string>{"a", "b"}));
}

// The backlog is full when its journal is (a long job takes several
// records); a refused request tries what waits again at once, at most once a
// second, so refusals end soon after room returns, long before the next try.
TEST(Jobs, AFullJournalRefusesAndARefusalTriesAgain) {
  orv_test::TempDir dir;
  auto backlog = std::make_shared<StorageBacklog>(4);
  ASSERT_TRUE(backlog->keep_in(dir.path / "journal"));
  Store store;
  store.full = true;
  auto q = std::make_shared<Queue>();
  q->share_backlog(backlog);
  q->start(storing_into(store), JobState::make("JobState", std::nullopt));
  JobSettings s;
  s.backoff_base = milliseconds(600'000);  // no try of its own during the test
  ASSERT_TRUE(q->push("event", "0", s));
  ASSERT_TRUE(eventually([&] { return backlog->waiting() == 1; }));
  EXPECT_TRUE(q->admits());
  ASSERT_TRUE(q->push("event", std::string(2 * journal::kSlotBytes, 'x'), s));  // three records
  ASSERT_TRUE(eventually([&] { return backlog->waiting() == 2; }));
  EXPECT_FALSE(q->admits());
  const int runs = store.runs.load();
  EXPECT_FALSE(q->admits());  // within the second: no other try
  store.full = false;
  ASSERT_TRUE(eventually([&] { return q->admits(); }, milliseconds(5000)));
  EXPECT_LE(store.runs.load() - runs, 4);
  EXPECT_EQ(store.taken().size(), 2u);
  EXPECT_EQ(backlog->waiting(), 0u);
  q->stop(milliseconds(0));
}

}  // namespace jobs_test
