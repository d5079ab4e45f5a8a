#include "orv_app_lib/jobs/queue.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "orv_app_lib/jobs/journal.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::jobs");

namespace orv_app_lib::jobs {

using Clock = std::chrono::steady_clock;

namespace {

// A positive whole number from the environment variable `name`, else 0.
long from_environment(const char* name) {
  const char* v = std::getenv(name);
  long n = 0;
  if (!v || !*v) return 0;
  const std::string_view text(v);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return 0;
  return n;
}

}  // namespace

std::chrono::milliseconds default_backoff_base() {
  static const std::chrono::milliseconds base = [] {
    const long ms = from_environment("ORV_JOB_RETRY_MS");
    return std::chrono::milliseconds(ms > 0 ? ms : 2000);
  }();
  return base;
}

size_t default_backlog_limit() {
  static const size_t limit = [] {
    const long n = from_environment("ORV_AUDIT_BACKLOG");
    return n > 0 ? static_cast<size_t>(n) : kStorageBacklogLimit;
  }();
  return limit;
}

// A lock held past the statement's wait is waited out like a failing disk.
JobFailure db_failure(const orv_entity::DbErr& e) { return JobFailure(e.debug(), e.storage()); }

StorageBacklog::StorageBacklog(size_t limit) : limit_(limit) {}

StorageBacklog::~StorageBacklog() = default;

orv_util::Status<std::string> StorageBacklog::keep_in(const std::filesystem::path& path) {
  auto opened = journal::Journal::open(path, limit_);
  if (!opened) return orv_util::err(std::move(opened).error());
  journal_ = std::move(*opened);
  return orv_util::Ok{};
}

bool StorageBacklog::has_room() const { return waiting_.load() < limit_ && !(journal_ && journal_->full()); }

std::optional<std::filesystem::path> StorageBacklog::journal_path() const {
  if (!journal_) return std::nullopt;
  return journal_->path();
}

std::vector<std::uint64_t> StorageBacklog::keep(const std::vector<Kept>& jobs) {
  if (!journal_ || jobs.empty()) return {};
  std::vector<journal::Entry> entries;
  entries.reserve(jobs.size());
  for (const auto& j : jobs) entries.push_back({std::string(j.name), std::string(j.arg), j.queued_at});
  std::vector<const journal::Entry*> views;
  views.reserve(entries.size());
  for (const auto& e : entries) views.push_back(&e);
  return journal_->append(views);
}

void StorageBacklog::done(const std::vector<std::uint64_t>& records) {
  if (journal_) journal_->done(records);
}

void StorageBacklog::retry_soon() {
  const auto now = Clock::now().time_since_epoch().count();
  auto last = retried_.load();
  const auto second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  if (last != 0 && now - last < second) return;
  if (!retried_.compare_exchange_strong(last, now)) return;
  std::lock_guard lk(wake_mu_);
  for (auto& [_, wake] : wakers_) wake();
}

void StorageBacklog::add_waker(const void* key, std::function<void()> wake) {
  std::lock_guard lk(wake_mu_);
  wakers_.emplace_back(key, std::move(wake));
}

void StorageBacklog::remove_waker(const void* key) {
  std::lock_guard lk(wake_mu_);
  std::erase_if(wakers_, [key](const auto& w) { return w.first == key; });
}

void StorageBacklog::add(size_t n, std::string_view why) {
  const size_t now_waiting = waiting_ += n;
  const auto now = Clock::now();
  std::string text;
  {
    std::lock_guard lk(mu_);
    if (!why.empty()) why_ = why;
    if (warned_ && now - *warned_ < std::chrono::minutes(1)) return;
    warned_ = now;
    text = why_;
  }
  ORV_LOG->warn("{} audit events wait until the database can be written again: {}", now_waiting, text);
}

void StorageBacklog::remove(size_t n) {
  size_t was = waiting_.load();
  while (!waiting_.compare_exchange_weak(was, was - std::min(n, was))) {}
}

orv_util::Status<error::Error> admit(const QueueHandle& queue) {
  if (queue && !queue->admits()) return orv_util::err(error::Error::unavailable(std::string(kAuditTrailFull)));
  return orv_util::Ok{};
}

orv_util::Status<error::Error> admit(const std::optional<QueueHandle>& queue) {
  return queue ? admit(*queue) : orv_util::Status<error::Error>(orv_util::Ok{});
}

WorkerConfig& WorkerConfig::register_job(std::string name, std::string queue, JobFn fn, unsigned workers) {
  workers_.emplace(queue, workers);
  jobs_[std::move(name)] = {std::move(queue), std::move(fn)};
  return *this;
}

WorkerConfig& WorkerConfig::register_batch_job(std::string name, std::string queue, BatchFn fn, unsigned workers) {
  // A batch kind also runs alone (a batch of one) through the single path.
  JobFn single = [fn](std::string_view arg, const JobState& st, const JobContext& ctx) -> JobStatus {
    auto r = fn({BatchItem{arg, ctx}}, st);
    if (r.empty()) return orv_util::err(JobFailure("empty batch result"));
    return std::move(r.front());
  };
  batch_[name] = std::move(fn);
  return register_job(std::move(name), std::move(queue), std::move(single), workers);
}

WorkerConfig& WorkerConfig::set_workers(const std::string& queue, unsigned workers) {
  workers_[queue] = workers;
  return *this;
}

namespace {
struct Job {
  std::string name;
  std::string arg;
  JobSettings settings;
  std::chrono::system_clock::time_point queued_at;
  unsigned failures = 0;              // failed runs, storage failures included
  unsigned storage_failures = 0;      // of them, those that waited for the storage
  std::uint64_t seq = 0;              // order in which it became ready
  std::uint64_t order = 0;            // order in which it was queued
  std::optional<std::uint64_t> kept;  // its record in the journal
  bool counted = false;               // in the backlog's count, from its first wait until it is done
};
}  // namespace

struct Queue::Impl {
  // The ready jobs of one kind, first in first out, and those that wait
  // for the storage, in the order they were queued.
  struct Kind {
    std::deque<Job> ready;
    std::map<std::uint64_t, Job> stalled;
    bool batch_running = false;  // a worker runs a batch of this kind
    bool waits = false;          // its jobs wait for the storage: new ones are kept in the journal
  };
  struct Lane {
    std::map<std::string, Kind, std::less<>> kinds;
    std::multimap<Clock::time_point, Job> delayed;  // retries and scheduled jobs, by ready time
    size_t ready = 0;                               // jobs in `kinds`' ready
    size_t stalled = 0;                             // jobs in `kinds`' stalled
    size_t running = 0;
    unsigned idle = 0;  // workers waiting for a job
    // While jobs wait for the storage: when the oldest are tried again, and
    // how many tries have failed in a row (the period doubles each time).
    std::optional<Clock::time_point> probe_at;
    unsigned failed_probes = 0;
    std::chrono::milliseconds probe_base{2000};
    std::condition_variable cv;
    std::vector<std::thread> threads;
  };
  mutable std::mutex mu;
  std::mutex stopping;           // one stop at a time: a later one finds it done
  std::condition_variable done;  // stop() waits here for the lanes to empty
  std::map<std::string, Lane> lanes;
  WorkerConfig config;
  JobState state;
  std::shared_ptr<StorageBacklog> backlog = std::make_shared<StorageBacklog>();
  bool shared_backlog = false;
  std::uint64_t next_seq = 0;
  std::uint64_t next_order = 0;
  bool started = false;
  bool draining = false;  // no back-off waits, exit when empty
  bool halt = false;      // exit now

  // The try of the jobs waiting for the storage after `failed` tries in a
  // row: the retry periods (base, 2, 4, 8, 16 times it), then every 16
  // times base; while stopping at least every 100 ms.
  Clock::duration probe_period(const Lane& lane) const {
    auto d = lane.probe_base * (1u << std::min(lane.failed_probes, 4u));
    if (draining) d = std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(100));
    return d;
  }

  // Under `mu`: the job waits for the storage, and so does every ready job
  // of its kind (queued after the ones that failed), so that the order holds.
  void stall(Lane& lane, Job job, std::string_view why) {
    auto& kind = lane.kinds[job.name];
    kind.waits = true;
    size_t n = 1;
    size_t added = 0;
    std::vector<Job*> moved;
    while (!kind.ready.empty()) {
      auto j = std::move(kind.ready.front());
      kind.ready.pop_front();
      --lane.ready;
      const auto order = j.order;
      moved.push_back(&kind.stalled.emplace(order, std::move(j)).first->second);
      ++n;
    }
    const auto order = job.order;
    lane.probe_base = job.settings.backoff_base;
    moved.push_back(&kind.stalled.emplace(order, std::move(job)).first->second);
    std::sort(moved.begin(), moved.end(), [](const Job* a, const Job* b) { return a->order < b->order; });
    keep(moved);
    for (Job* j : moved) added += std::exchange(j->counted, true) ? 0 : 1;
    lane.stalled += n;
    backlog->add(added, why);
    if (!lane.probe_at) {
      lane.probe_at = Clock::now() + probe_period(lane);
      ++lane.failed_probes;
      if (lane.idle) lane.cv.notify_one();
    }
  }

  // Under `mu`: the jobs not yet in the journal are appended to it, in order.
  void keep(const std::vector<Job*>& jobs) {
    std::vector<Job*> fresh;
    std::vector<StorageBacklog::Kept> kept;
    for (Job* j : jobs)
      if (!j->kept) {
        fresh.push_back(j);
        kept.push_back({j->name, j->arg, j->queued_at});
      }
    const auto records = backlog->keep(kept);
    for (size_t i = 0; i < records.size(); ++i) fresh[i]->kept = records[i];
  }

  // Under `mu`: moves up to `limit` waiting jobs of `kind`, oldest first, to
  // the front of its ready jobs.
  size_t release(Lane& lane, Kind& kind, size_t limit) {
    std::vector<Job> moved;
    while (!kind.stalled.empty() && moved.size() < limit) {
      auto node = kind.stalled.extract(kind.stalled.begin());
      moved.push_back(std::move(node.mapped()));
    }
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      it->seq = next_seq++;
      kind.ready.push_front(std::move(*it));
    }
    // Still counted while they are tried: the count drops as they are done.
    lane.stalled -= moved.size();
    lane.ready += moved.size();
    return moved.size();
  }

  // Under `mu`, at the probe's time: the oldest waiting jobs of the kind
  // that has waited longest run again; their outcome decides for the rest.
  void probe(Lane& lane) {
    lane.probe_at.reset();
    Kind* oldest = nullptr;
    for (auto& [_, k] : lane.kinds)
      if (!k.stalled.empty() && (!oldest || k.stalled.begin()->first < oldest->stalled.begin()->first)) oldest = &k;
    if (oldest) release(lane, *oldest, kMaxBatch);
  }

  // Under `mu`, after a job of `name` was stored: everything that waited for
  // the storage goes, in order; other kinds that wait are tried at once.
  void storage_back(Lane& lane, const std::string& name) {
    if (!lane.stalled) return;
    auto it = lane.kinds.find(name);
    if (it == lane.kinds.end() || it->second.stalled.empty()) return;
    release(lane, it->second, it->second.stalled.size());
    it->second.waits = false;
    lane.failed_probes = 0;
    lane.probe_at.reset();
    if (lane.stalled) lane.probe_at = Clock::now();
    if (!lane.stalled) ORV_LOG->info("The audit events that waited for the database are being stored");
    lane.cv.notify_all();
  }

  void make_ready(Lane& lane, Job job) {
    job.seq = next_seq++;
    auto& kind = lane.kinds[job.name];
    // While its kind waits for the storage (also while the oldest are being
    // tried again) a job is in the journal before the queue takes it.
    if (kind.waits) keep({&job});
    if (!kind.stalled.empty()) {
      // Behind the jobs of its kind that wait for the storage.
      const auto order = job.order;
      const bool added = !std::exchange(job.counted, true);
      kind.stalled.emplace(order, std::move(job));
      ++lane.stalled;
      backlog->add(added ? 1 : 0, {});
      return;
    }
    kind.ready.push_back(std::move(job));
    ++lane.ready;
  }

  // Moves the delayed jobs due by `now` to the ready ones.
  void promote(Lane& lane, Clock::time_point now) {
    while (!lane.delayed.empty() && lane.delayed.begin()->first <= now) {
      auto node = lane.delayed.extract(lane.delayed.begin());
      make_ready(lane, std::move(node.mapped()));
    }
  }

  // The kind whose oldest ready job is oldest, among those a worker may take;
  // a batch kind runs one batch at a time, so its jobs are stored in order.
  static std::pair<const std::string, Kind>* next_kind(Lane& lane) {
    std::pair<const std::string, Kind>* best = nullptr;
    for (auto& entry : lane.kinds) {
      const Kind& k = entry.second;
      if (k.ready.empty() || k.batch_running) continue;
      if (!best || k.ready.front().seq < best->second.ready.front().seq) best = &entry;
    }
    return best;
  }

  // A waiting worker is woken only when there is a job it may take.
  static void wake_one(Lane& lane) {
    if (lane.idle && next_kind(lane)) lane.cv.notify_one();
  }

  void finished(Lane& lane) {
    if (!draining) return;
    lane.cv.notify_all();
    done.notify_all();
  }

  void work(const std::string& lane_name) {
    std::unique_lock lk(mu);
    Lane& lane = lanes[lane_name];
    for (;;) {
      if (halt) return;
      const auto now = Clock::now();
      promote(lane, draining ? Clock::time_point::max() : now);
      if (lane.probe_at && *lane.probe_at <= now) probe(lane);
      auto* kind = next_kind(lane);
      if (!kind) {
        if (draining && lane.ready == 0 && lane.delayed.empty() && lane.stalled == 0) return;
        ++lane.idle;
        // Copies: another worker may take the job while this one waits.
        std::optional<Clock::time_point> due = lane.probe_at;
        if (!draining && !lane.delayed.empty()) {
          const auto next = lane.delayed.begin()->first;
          if (!due || next < *due) due = next;
        }
        if (due)
          lane.cv.wait_until(lk, *due);
        else
          lane.cv.wait(lk);
        --lane.idle;
        continue;
      }
      auto& ready = kind->second.ready;
      if (const BatchFn* batch = config.batch(kind->first)) {
        // Takes the kind's ready jobs along, oldest first.
        std::vector<Job> jobs;
        const size_t n = std::min(ready.size(), kMaxBatch);
        jobs.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          jobs.push_back(std::move(ready.front()));
          ready.pop_front();
        }
        lane.ready -= n;
        lane.running += n;
        kind->second.batch_running = true;
        wake_one(lane);
        const std::string name = kind->first;
        lk.unlock();
        const bool stored = run_batch(*batch, jobs);
        lk.lock();
        kind->second.batch_running = false;
        lane.running -= n;
        if (stored) storage_back(lane, name);
        wake_one(lane);
        finished(lane);
        continue;
      }
      Job job = std::move(ready.front());
      ready.pop_front();
      --lane.ready;
      ++lane.running;
      wake_one(lane);
      const std::string name = job.name;
      lk.unlock();
      const bool stored = run(job);
      lk.lock();
      --lane.running;
      if (stored) storage_back(lane, name);
      finished(lane);
    }
  }

  // A job stored or given up leaves the journal and the backlog's count.
  void finish(const Job& job) {
    if (job.kept) backlog->done({*job.kept});
    if (job.counted) backlog->remove(1);
  }

  // Runs a batch; true when one of its jobs was stored.
  bool run_batch(const BatchFn& fn, std::vector<Job>& jobs) {
    const auto start = Clock::now();
    std::vector<BatchItem> items;
    items.reserve(jobs.size());
    for (const auto& j : jobs)
      items.push_back(BatchItem{j.arg, JobContext{j.queued_at, j.failures + 1, start + j.settings.timeout}});
    std::vector<JobStatus> results;
    try {
      results = fn(items, state);
    } catch (const std::exception& e) {
      results.clear();
      results.resize(jobs.size(), orv_util::err(JobFailure(e.what())));
    }
    if (results.size() != jobs.size()) results.resize(jobs.size(), orv_util::err(JobFailure("job panicked")));
    bool stored = false;
    std::vector<std::uint64_t> done;
    size_t counted = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
      auto r = std::move(results[i]);
      if (r) {
        stored = true;
        if (jobs[i].kept) done.push_back(*jobs[i].kept);
        counted += jobs[i].counted ? 1 : 0;
        continue;
      }
      auto failure = std::move(r).error();
      if (Clock::now() >= items[i].context.deadline) failure.text = "timed out: " + failure.text;
      failed(jobs[i], failure);
    }
    backlog->done(done);
    backlog->remove(counted);
    return stored;
  }

  // A failed run: on a storage failure the job waits for the storage;
  // otherwise it is retried after its back-off or, past its retries, dropped.
  void failed(Job& job, const JobFailure& failure) {
    ++job.failures;
    if (failure.storage) {
      ++job.storage_failures;
      std::lock_guard lk(mu);
      Lane& lane = lanes[job.settings.queue];  // before the job is moved
      stall(lane, std::move(job), failure.text);
      return;
    }
    const unsigned counted = job.failures - job.storage_failures;
    if (counted > job.settings.max_retries) {
      ORV_LOG->error("Job {} failed {} times and is dropped: {}", job.name, counted, failure.text);
      finish(job);
      return;
    }
    auto delay = job.settings.backoff_base;
    for (unsigned i = 1; i < counted; ++i) delay *= 2;
    ORV_LOG->warn("Job {} failed (run {}): {}", job.name, job.failures, failure.text);
    std::lock_guard lk(mu);
    auto& lane = lanes[job.settings.queue];
    lane.delayed.emplace(Clock::now() + delay, std::move(job));
    if (lane.idle) lane.cv.notify_one();
  }

  // Runs a job; true when it was stored.
  bool run(Job& job) {
    auto found = config.jobs().find(job.name);
    if (found == config.jobs().end()) {
      ORV_LOG->error("Unknown job kind {}; job dropped", job.name);
      finish(job);
      return false;
    }
    auto start = Clock::now();
    JobContext ctx{job.queued_at, job.failures + 1, start + job.settings.timeout};
    JobStatus r = orv_util::err(JobFailure("job panicked"));
    try {
      r = found->second.second(job.arg, state, ctx);
    } catch (const std::exception& e) {
      r = orv_util::err(JobFailure(e.what()));
    }
    if (r) {
      finish(job);
      return true;
    }
    auto failure = std::move(r).error();
    if (Clock::now() >= ctx.deadline) failure.text = "timed out: " + failure.text;
    failed(job, failure);
    return false;
  }
};

namespace {

// Jobs that wait for the storage are tried again at once.
std::function<void()> retry_now(Queue::Impl* impl);

}  // namespace

Queue::Queue() : impl_(std::make_unique<Impl>()) { impl_->backlog->add_waker(this, retry_now(impl_.get())); }

Queue::~Queue() {
  stop(std::chrono::milliseconds(0));
  impl_->backlog->remove_waker(this);
}

void Queue::start(WorkerConfig config, JobState state) {
  std::lock_guard lk(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  impl_->config = std::move(config);
  impl_->state = std::move(state);
  for (const auto& [name, count] : impl_->config.workers()) {
    auto& lane = impl_->lanes[name];
    for (unsigned i = 0; i < count; ++i) lane.threads.emplace_back([this, n = name] { impl_->work(n); });
  }
}

void Queue::share_backlog(std::shared_ptr<StorageBacklog> backlog) {
  if (!backlog) return;
  std::shared_ptr<StorageBacklog> was;
  {
    std::lock_guard lk(impl_->mu);
    was = std::exchange(impl_->backlog, backlog);
    impl_->shared_backlog = true;
  }
  was->remove_waker(this);
  backlog->add_waker(this, retry_now(impl_.get()));
}

bool Queue::admits() const {
  std::shared_ptr<StorageBacklog> backlog;
  {
    std::lock_guard lk(impl_->mu);
    backlog = impl_->backlog;
  }
  if (backlog->has_room()) return true;
  backlog->retry_soon();
  return false;
}

bool Queue::push(std::string name, std::string arg, JobSettings settings) {
  std::lock_guard lk(impl_->mu);
  if (impl_->draining || impl_->halt) return false;
  auto& lane = impl_->lanes[settings.queue];
  Job job{std::move(name), std::move(arg), settings, std::chrono::system_clock::now()};
  job.order = impl_->next_order++;
  const auto wait = settings.scheduled_at ? *settings.scheduled_at - std::chrono::system_clock::now()
                                          : std::chrono::system_clock::duration::zero();
  if (wait.count() > 0) {
    lane.delayed.emplace(Clock::now() + std::chrono::duration_cast<Clock::duration>(wait), std::move(job));
    if (lane.idle) lane.cv.notify_one();  // to wait for its time
    return true;
  }
  impl_->make_ready(lane, std::move(job));
  Impl::wake_one(lane);
  return true;
}

size_t Queue::pending() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [_, lane] : impl_->lanes) n += lane.ready + lane.delayed.size() + lane.stalled + lane.running;
  return n;
}

size_t Queue::stop(std::chrono::milliseconds bound) {
  std::lock_guard one(impl_->stopping);
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(impl_->mu);
    impl_->draining = true;
    for (auto& [_, lane] : impl_->lanes) lane.cv.notify_all();
    auto until = Clock::now() + bound;
    for (auto& [_, lane] : impl_->lanes)
      if (lane.stalled) lane.probe_at = Clock::now();  // tried again at once, and often
    impl_->done.wait_until(lk, until, [&] {
      for (const auto& [_, lane] : impl_->lanes)
        if (lane.ready || !lane.delayed.empty() || lane.stalled || lane.running) return false;
      return true;
    });
    impl_->halt = true;
    for (auto& [_, lane] : impl_->lanes) {
      lane.cv.notify_all();
      for (auto& t : lane.threads) threads.push_back(std::move(t));
      lane.threads.clear();
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard lk(impl_->mu);
  // What is left goes to the journal, oldest first, for the next start.
  std::vector<Job*> left;
  for (auto& [lane_name, lane] : impl_->lanes) {
    for (auto& [kind_name, kind] : lane.kinds) {
      for (auto& j : kind.ready) left.push_back(&j);
      for (auto& [order, j] : kind.stalled) left.push_back(&j);
    }
    for (auto& [due, j] : lane.delayed) left.push_back(&j);
  }
  std::sort(left.begin(), left.end(), [](const Job* a, const Job* b) { return a->order < b->order; });
  impl_->keep(left);
  const size_t kept = static_cast<size_t>(
      std::count_if(left.begin(), left.end(), [](const Job* j) { return j->kept; }));
  impl_->backlog->remove(
      static_cast<size_t>(std::count_if(left.begin(), left.end(), [](const Job* j) { return j->counted; })));
  for (auto& [_, lane] : impl_->lanes) {
    lane.kinds.clear();
    lane.delayed.clear();
    lane.ready = 0;
    lane.stalled = 0;
  }
  // A shared backlog counts them for the process, which reports them once.
  if (impl_->shared_backlog)
    impl_->backlog->left_at_stop(left.size() - kept, kept);
  else if (left.size() > kept)
    ORV_LOG->warn("{} queued jobs were not run before stop", left.size() - kept);
  return left.size();
}

namespace {

std::function<void()> retry_now(Queue::Impl* impl) {
  return [impl] {
    std::lock_guard lk(impl->mu);
    for (auto& [_, lane] : impl->lanes)
      if (lane.stalled) {
        lane.probe_at = Clock::now();
        lane.cv.notify_all();
      }
  };
}

}  // namespace

orv_util::Status<std::string> store_journal(const std::filesystem::path& path, const WorkerConfig& config,
                                            const JobState& state) {
  auto read = journal::read_waiting(path);
  const std::string cannot = "Cannot store the audit events kept in " + path.string() + ": ";
  if (!read) return orv_util::err(cannot + read.error());
  const auto& list = *read;
  size_t stored = 0;
  // Runs of one kind go together, a batch kind in batches; what is done is
  // marked so, so that a start that ends half way does not store it twice.
  for (size_t i = 0; i < list.size();) {
    const std::string& name = list[i].name;
    size_t end = i;
    while (end < list.size() && list[end].name == name && end - i < kMaxBatch) ++end;
    const auto deadline = Clock::now() + JobSettings{}.timeout;
    std::vector<BatchItem> items;
    for (size_t k = i; k < end; ++k)
      items.push_back(BatchItem{list[k].arg, JobContext{list[k].queued_at, 1, deadline}});
    std::vector<JobStatus> results;
    if (const BatchFn* batch = config.batch(name)) {
      results = (*batch)(items, state);
    } else if (auto found = config.jobs().find(name); found != config.jobs().end()) {
      for (const auto& item : items) results.push_back(found->second.second(item.arg, state, item.context));
    } else {
      ORV_LOG->error("Unknown job kind {} in {}: {} jobs left out", name, path.string(), end - i);
    }
    results.resize(items.size(), orv_util::err(JobFailure("unknown job kind")));
    std::vector<std::uint64_t> done;
    std::optional<std::string> storage;
    for (size_t k = 0; k < results.size(); ++k) {
      if (results[k]) {
        ++stored;
      } else if (results[k].error().storage) {
        if (!storage) storage = results[k].error().text;
        continue;
      } else if (config.jobs().count(name)) {
        ORV_LOG->error("Job {} kept in {} failed and is dropped: {}", name, path.string(), results[k].error().text);
      }
      done.push_back(list[i + k].record);
    }
    if (auto marked = journal::mark_done(path, done); !marked) return orv_util::err(cannot + marked.error());
    if (storage) return orv_util::err(cannot + *storage);
    i = end;
  }
  if (stored) ORV_LOG->info("{} audit events kept in {} are stored", stored, path.string());
  if (auto emptied = journal::empty(path); !emptied) return orv_util::err(cannot + emptied.error());
  return orv_util::Ok{};
}

void on_start(QueueHandle handle) { handle.reset(); }

void QueueSet::add(const QueueHandle& queue) {
  if (queue) queue->share_backlog(backlog_);
  std::lock_guard lk(mu_);
  std::erase_if(queues_, [](const std::weak_ptr<Queue>& q) { return q.expired(); });
  queues_.push_back(queue);
}

void QueueSet::drain(std::chrono::milliseconds bound) {
  std::vector<QueueHandle> live;
  {
    std::lock_guard lk(mu_);
    for (const auto& q : queues_)
      if (auto h = q.lock()) live.push_back(std::move(h));
  }
  // Side by side, so each gets the whole bound.
  std::vector<std::thread> stops;
  for (auto& q : live) stops.emplace_back([q, bound] { q->stop(bound); });
  for (auto& t : stops) t.join();
}

}  // namespace orv_app_lib::jobs
