#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/jobs/queue.hpp"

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
      [&](std::string_view, const JobState&, const JobContext& ctx) -> orv_util::Status<std::string> {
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
      [&](std::string_view, const JobState&, const JobContext&) -> orv_util::Status<std::string> {
        std::this_thread::sleep_for(milliseconds(5));
        ++done;
        return orv_util::Ok{};
      },
      1);
  cfg.register_job(
      "flaky", "default",
      [&](std::string_view, const JobState&, const JobContext& c) -> orv_util::Status<std::string> {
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
      [](std::string_view, const JobState&, const JobContext&) -> orv_util::Status<std::string> {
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
        std::vector<orv_util::Status<std::string>> out;
        for (const auto& i : items) {
          const int n = ++runs[std::string(i.arg)];
          const bool fail = i.arg.starts_with("bad") && n == 1;
          EXPECT_EQ(i.context.attempt, static_cast<unsigned>(n));
          out.push_back(fail ? orv_util::Status<std::string>(orv_util::err(std::string("once"))) : orv_util::Ok{});
        }
        return out;
      },
      1);
  cfg.register_job(
      "other", "default",
      [&](std::string_view, const JobState&, const JobContext&) -> orv_util::Status<std::string> {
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

}  // namespace jobs_test
