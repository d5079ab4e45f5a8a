// The audit-event job on a real database: events of one hand-over stored in
// their order under parallel requests, and a run bounded by its time budget.
#include <gtest/gtest.h>

#include <latch>
#include <sstream>
#include <thread>

#include "orv_test/db.hpp"
#include "orv_test/log.hpp"
#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/handlers/frame.hpp"
#include "orv_app_lib/jobs/queue.hpp"

namespace audit_jobs_test {

using namespace orv_app_lib;
using namespace std::chrono;
using db::log_event::user::UserLogEvent;
using db::log_event::user::UserLogEventType;

namespace {

std::shared_ptr<jobs::Queue> started_queue(const orv_entity::DatabaseConnection& db) {
  auto q = std::make_shared<jobs::Queue>();
  q->start(jobs::configure(jobs::WorkerConfig{}), jobs::JobState::make("JobState", db));
  return q;
}

}  // namespace

TEST(AuditJobs, EventsOfOneRequestAreStoredInOrder) {
  orv_test::Db d;
  ASSERT_TRUE(d.db.execute("INSERT INTO user (id, username) VALUES (3, 'ann')"));
  auto queue = started_queue(d.db);
  constexpr int kThreads = 8, kRequests = 100;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int n = t; n < kRequests; n += kThreads) {
        handlers::HandlerResponse r(UserLogEvent{3, UserLogEventType::QueuedRecipe, std::to_string(n)});
        r.push_user_log_event(UserLogEvent{3, UserLogEventType::StartedRecipe, std::to_string(n)});
        EXPECT_TRUE(r.queue_log_events(queue));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(queue->stop(milliseconds(10000)), 0u);
  // Per request: two rows, "queued" first.
  EXPECT_EQ(d.sql("SELECT count(*) FROM log_event"), std::to_string(2 * kRequests) + "\n");
  EXPECT_EQ(d.sql("SELECT count(*) FROM log_event q JOIN log_event s ON q.detail = s.detail "
                  "WHERE q.event = 'queued recipe' AND s.event = 'started recipe' AND q.id < s.id"),
            std::to_string(kRequests) + "\n");
}

TEST(AuditJobs, RefusedEventsLoseNoOtherAndOrderHoldsAcrossDrains) {
  orv_test::Db d;
  ASSERT_TRUE(d.db.execute("INSERT INTO user (id, username) VALUES (3, 'ann')"));
  jobs::Queue queue;
  jobs::JobSettings once;
  once.max_retries = 0;  // a failed run is dropped, not retried
  // Queued before the workers start: the first drain is a full batch, the
  // second holds the rest. Refused in each: an account that does not exist
  // (foreign key) and, in the first, a payload that cannot be read.
  const int total = static_cast<int>(jobs::kMaxBatch) + 50;
  const int no_account[] = {5, total - 20};
  std::string expected;
  for (int n = 0; n < total; ++n) {
    const bool refused = n == no_account[0] || n == no_account[1];
    std::string payload = n == 6 ? std::string(R"({"User":{}})")
                                 : db::log_event::LogEvent{UserLogEvent{refused ? 99 : 3, UserLogEventType::Login,
                                                                        std::to_string(n)}}
                                       .to_payload();
    ASSERT_TRUE(queue.push(std::string(jobs::kLogEventJob), std::move(payload), once));
    if (!refused && n != 6) expected += std::to_string(n) + "\n";
  }
  queue.start(jobs::configure(jobs::WorkerConfig{}), jobs::JobState::make("JobState", d.db));
  EXPECT_EQ(queue.stop(milliseconds(10000)), 0u);
  EXPECT_EQ(d.sql("SELECT detail FROM log_event ORDER BY id"), expected);
}

TEST(AuditJobs, RunEndsAtItsDeadlineAndIsRetried) {
  orv_test::Db d;
  std::optional<orv_test::LogCapture> log(std::in_place, "orv_app_lib::jobs");

  // Another process-like holder of the write lock: a second pool on the file.
  auto other = orv_entity::DatabaseConnection::connect(d.path.string(), 1);
  ASSERT_TRUE(other);
  auto held = other->begin();
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->db().execute("INSERT INTO recordable (name) VALUES ('x')"));

  auto queue = started_queue(d.db);
  jobs::JobSettings s;
  // The run's deadline is under test: the write lock stays held until it has
  // fired, so an early or late expiry gives the same outcome.
  s.timeout = milliseconds(300);
  s.backoff_base = seconds(600);  // the next try comes with the stop below
  db::log_event::LogEvent ev{
      db::log_event::system::SystemLogEvent{db::log_event::system::SystemLogEventType::RecipeCompleted, std::nullopt}};
  const auto t0 = steady_clock::now();
  ASSERT_TRUE(queue->push(std::string(jobs::kLogEventJob), ev.to_payload(), s));
  // The first run gives up at its deadline ("timed out"), not at the busy
  // time-out, and the event waits for the lock as for a failing disk.
  const std::string waits = "1 audit events wait until the database can be written again: timed out: ";
  while (log->text().find(waits) == std::string::npos && steady_clock::now() - t0 < seconds(60))
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_NE(log->text().find(waits + "Database(Exec(\"database is locked\"))"), std::string::npos) << log->text();
  ASSERT_TRUE(held->commit());
  EXPECT_EQ(queue->stop(seconds(60)), 0u);
  const std::string out = log->text();
  log.reset();
  // Stored once by a retry; a run that succeeded is not repeated.
  EXPECT_EQ(d.sql("SELECT count(*) FROM log_event"), "1\n");
  EXPECT_EQ(out.find("(run 2)"), std::string::npos) << out;
}

}  // namespace audit_jobs_test
