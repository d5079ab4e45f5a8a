#pragma once
// In-memory background job queue with worker threads, retries with
// exponential back-off and a per-run time budget. A job that fails because
// the storage under the database failed (full disk, read-only, I/O error, a
// lock held too long) is never dropped: it waits, in the order jobs were
// queued, until a write succeeds again, kept meanwhile in the backlog's
// journal file when it has one (see StorageBacklog).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_app_lib/error.hpp"
#include "orv_entity/db.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::jobs {

namespace journal {
class Journal;
}

// State handed to every job run.
struct JobState {
  std::string name;
  std::optional<orv_entity::DatabaseConnection> database;  // copies share the pool
  static JobState make(std::string name, std::optional<orv_entity::DatabaseConnection> database) {
    return JobState{std::move(name), std::move(database)};
  }
};

// The retry base of jobs queued with the default settings: 2 s, or
// ORV_JOB_RETRY_MS when set (tests make the periods small with it).
std::chrono::milliseconds default_backoff_base();

struct JobSettings {
  std::string queue = "default";
  unsigned max_retries = 5;                                         // for failures other than storage ones
  std::chrono::milliseconds backoff_base = default_backoff_base();  // run n failed: retry base*2^(n-1) later
  std::chrono::milliseconds timeout{15000};
  std::optional<std::chrono::system_clock::time_point> scheduled_at;
};

// What a run knows about its job.
struct JobContext {
  std::chrono::system_clock::time_point queued_at;  // when the job was queued
  unsigned attempt = 1;                             // 1 for the first run
  std::chrono::steady_clock::time_point deadline;   // end of this run's time budget
};

// Why a run failed. `storage`: the storage under the database failed, and
// the job waits for it instead of being retried and dropped.
struct JobFailure {
  std::string text;
  bool storage = false;
  JobFailure(std::string t, bool s = false) : text(std::move(t)), storage(s) {}  // NOLINT: from a text
  JobFailure(const char* t) : text(t) {}                                         // NOLINT: from a text
};
using JobStatus = orv_util::Status<JobFailure>;

// The failure of a run whose database statement failed.
JobFailure db_failure(const orv_entity::DbErr& e);

// A job kind: reads its JSON argument and runs; a failure fails the run.
using JobFn = std::function<JobStatus(std::string_view arg, const JobState&, const JobContext&)>;

// One job of a batch run.
struct BatchItem {
  std::string_view arg;
  JobContext context;
};

// A job kind whose ready jobs a worker takes together (up to kMaxBatch) and
// runs at once; one status per item, in order. Failed items are retried one
// by one as single jobs would be.
using BatchFn = std::function<std::vector<JobStatus>(const std::vector<BatchItem>& items, const JobState&)>;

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

// At most this many jobs wait for the storage, in all the queues that
// share one backlog; past it, requests that would queue more are refused.
inline constexpr size_t kStorageBacklogLimit = 100'000;
// The limit of a backlog made without one: kStorageBacklogLimit, or
// ORV_AUDIT_BACKLOG when set (tests make it small with it).
size_t default_backlog_limit();

// The text of the refusal while the backlog is full.
inline constexpr std::string_view kAuditTrailFull = "audit trail full: storage unavailable";

// The journal's file in the local folder, beside the database.
inline constexpr std::string_view kJournalFile = "audit.journal";

// The jobs of some queues that wait for the storage: their count against the
// limit, one warning a minute while any wait, the journal file that keeps
// them across a stop or a crash, and what a stop left.
class StorageBacklog {
 public:
  explicit StorageBacklog(size_t limit = default_backlog_limit());
  ~StorageBacklog();
  StorageBacklog(const StorageBacklog&) = delete;
  StorageBacklog& operator=(const StorageBacklog&) = delete;

  // From now on a job that waits is first appended to the file `path`
  // (0600) and synced; its room, one 512-byte record for each job of the
  // limit, is reserved here. The file's earlier records are not read: the
  // start stores them first (store_journal).
  orv_util::Status<std::string> keep_in(const std::filesystem::path& path);
  // True while fewer than the limit wait and the journal, if any, has room.
  bool has_room() const;
  size_t waiting() const { return waiting_.load(); }
  // Jobs the stops of the queues so far left unrun and not in the journal.
  size_t unstored() const { return unstored_.load(); }
  // Jobs the stops left in the journal for the next start.
  size_t kept() const { return kept_.load(); }
  std::optional<std::filesystem::path> journal_path() const;
  // A request was refused for want of room: what waits is tried again at
  // once, at most once a second.
  void retry_soon();

  // For the queues. `n` more wait, for the failure `why` (empty: the last
  // one given); the warning, at most once a minute, says how many wait and
  // why.
  void add(size_t n, std::string_view why);
  void remove(size_t n);
  void left_at_stop(size_t lost, size_t kept) {
    unstored_ += lost;
    kept_ += kept;
  }
  // Appends the jobs (name, argument, time queued) to the journal; the
  // record of each of the first ones that fit, none without a journal.
  struct Kept {
    std::string_view name;
    std::string_view arg;
    std::chrono::system_clock::time_point queued_at;
  };
  std::vector<std::uint64_t> keep(const std::vector<Kept>& jobs);
  // The jobs of these records are done (stored or given up).
  void done(const std::vector<std::uint64_t>& records);
  // `wake` is called by retry_soon until the key is removed.
  void add_waker(const void* key, std::function<void()> wake);
  void remove_waker(const void* key);

 private:
  const size_t limit_;
  std::atomic<size_t> waiting_{0};
  std::atomic<size_t> unstored_{0};
  std::atomic<size_t> kept_{0};
  std::mutex mu_;
  std::string why_;
  std::optional<std::chrono::steady_clock::time_point> warned_;
  std::unique_ptr<journal::Journal> journal_;  // set before any job waits
  std::atomic<std::int64_t> retried_{0};       // steady ns of the last retry_soon
  std::mutex wake_mu_;
  std::vector<std::pair<const void*, std::function<void()>>> wakers_;
};

class Queue {
 public:
  Queue();
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Starts the workers of every queue named in the configuration.
  void start(WorkerConfig config, JobState state);
  // Counts this queue's waiting jobs in `backlog`, shared with other queues
  // (before any job waits); each queue has one of its own otherwise.
  void share_backlog(std::shared_ptr<StorageBacklog> backlog);
  // Queues a job; false once the queue is stopping. A job of a kind whose
  // jobs wait for the storage waits behind them.
  bool push(std::string name, std::string arg, JobSettings settings = {});
  // False while the backlog is full: a request that would queue jobs is
  // refused before it acts (push itself still takes what is handed over),
  // and what waits is tried again (at most once a second).
  bool admits() const;
  // Jobs waiting (for their time or for the storage) or running.
  size_t pending() const;
  // Runs what is queued (delayed retries and jobs waiting for the storage at
  // once, the latter again and again) for at most `bound`, then stops the
  // workers; the jobs left unrun go to the journal (when there is one and it
  // has room); returns their number.
  size_t stop(std::chrono::milliseconds bound = std::chrono::milliseconds(3000));

  struct Impl;  // defined in the source only

 private:
  std::unique_ptr<Impl> impl_;
};

using QueueHandle = std::shared_ptr<Queue>;

// A request that would queue audit events onto `queue` is refused while its
// backlog is full: Generic("audit trail full: storage unavailable"), which
// the HTTP layer answers with 503. No queue: admitted.
orv_util::Status<error::Error> admit(const QueueHandle& queue);
orv_util::Status<error::Error> admit(const std::optional<QueueHandle>& queue);

// The queues of one process and the one storage backlog they share, for a
// stop that cannot wait for the servers that own them: it runs what they
// hold for a bounded time.
class QueueSet {
 public:
  // The queue joins the set and its backlog (call before it starts).
  void add(const QueueHandle& queue);
  // Stops every queue still alive, running what it holds; all within about
  // `bound` (a job already running may overrun it).
  void drain(std::chrono::milliseconds bound);
  const std::shared_ptr<StorageBacklog>& backlog() const { return backlog_; }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Queue>> queues_;
  std::shared_ptr<StorageBacklog> backlog_ = std::make_shared<StorageBacklog>();
};

// Stores the jobs the journal file `path` keeps (left by a stop or a crash),
// in order, with the kinds of `config` on `state`'s database, then empties
// the file. A job that fails for want of storage ends it with one line
// naming the file, which is kept; one that fails otherwise (a refused row) is
// logged and left out. No file: nothing to do.
orv_util::Status<std::string> store_journal(const std::filesystem::path& path, const WorkerConfig& config,
                                            const JobState& state);

// Start hook: queues nothing.
void on_start(QueueHandle handle);

// The audit event's job name.
inline constexpr std::string_view kLogEventJob = "LogEventJob";

}  // namespace orv_app_lib::jobs
