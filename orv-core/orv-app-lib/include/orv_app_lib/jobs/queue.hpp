#pragma once
// In-memory background job queue with worker threads, retries with
// exponential back-off and a per-run time budget.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_entity/db.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::jobs {

// State handed to every job run.
struct JobState {
  std::string name;
  std::optional<orv_entity::DatabaseConnection> database;  // copies share the pool
  static JobState make(std::string name, std::optional<orv_entity::DatabaseConnection> database) {
    return JobState{std::move(name), std::move(database)};
  }
};

struct JobSettings {
  std::string queue = "default";
  unsigned max_retries = 5;
  std::chrono::milliseconds backoff_base{2000};  // run n failed: retry base^n later
  std::chrono::milliseconds timeout{15000};
  std::optional<std::chrono::system_clock::time_point> scheduled_at;
};

// What a run knows about its job.
struct JobContext {
  std::chrono::system_clock::time_point queued_at;  // when the job was queued
  unsigned attempt = 1;                             // 1 for the first run
  std::chrono::steady_clock::time_point deadline;   // end of this run's time budget
};

// A job kind: reads its JSON argument and runs; an error text fails the run.
using JobFn = std::function<orv_util::Status<std::string>(std::string_view arg, const JobState&, const JobContext&)>;

// One job of a batch run.
struct BatchItem {
  std::string_view arg;
  JobContext context;
};

// A job kind whose ready jobs a worker takes together (up to kMaxBatch) and
// runs at once; one status per item, in order. Failed items are retried one
// by one as single jobs would be.
using BatchFn =
    std::function<std::vector<orv_util::Status<std::string>>(const std::vector<BatchItem>& items, const JobState&)>;

inline constexpr size_t kMaxBatch = 1024;

class WorkerConfig {
 public:
  WorkerConfig& register_job(std::string name, std::string queue, JobFn fn, unsigned workers = 4);
  WorkerConfig& register_batch_job(std::string name, std::string queue, BatchFn fn, unsigned workers = 4);
  WorkerConfig& set_workers(const std::string& queue, unsigned workers);
  const std::map<std::string, std::pair<std::string, JobFn>>& jobs() const { return jobs_; }
  const std::map<std::string, unsigned>& workers() const { return workers_; }
  const BatchFn* batch(const std::string& name) const {
    auto it = batch_.find(name);
    return it == batch_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::pair<std::string, JobFn>> jobs_;  // name -> (queue, fn)
  std::map<std::string, BatchFn> batch_;                       // batch kinds among jobs_
  std::map<std::string, unsigned> workers_;                    // queue -> worker count
};

class Queue {
 public:
  Queue();
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Starts the workers of every queue named in the configuration.
  void start(WorkerConfig config, JobState state);
  // Queues a job; false once the queue is stopping.
  bool push(std::string name, std::string arg, JobSettings settings = {});
  // Jobs waiting or running.
  size_t pending() const;
  // Runs what is queued (delayed retries at once) for at most `bound`, then
  // stops the workers; returns the number of jobs left unrun.
  size_t stop(std::chrono::milliseconds bound = std::chrono::milliseconds(3000));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using QueueHandle = std::shared_ptr<Queue>;

// The queues of one process, for a stop that cannot wait for the servers
// that own them: it runs what they hold for a bounded time.
class QueueSet {
 public:
  void add(const QueueHandle& queue);
  // Stops every queue still alive, running what it holds; all within about
  // `bound` (a job already running may overrun it).
  void drain(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Queue>> queues_;
};

// Start hook: queues nothing.
void on_start(QueueHandle handle);

// The audit event's job name.
inline constexpr std::string_view kLogEventJob = "LogEventJob";

}  // namespace orv_app_lib::jobs
