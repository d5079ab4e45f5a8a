#include "orv_app_lib/jobs/queue.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::jobs");

namespace orv_app_lib::jobs {

using Clock = std::chrono::steady_clock;

WorkerConfig& WorkerConfig::register_job(std::string name, std::string queue, JobFn fn, unsigned workers) {
  workers_.emplace(queue, workers);
  jobs_[std::move(name)] = {std::move(queue), std::move(fn)};
  return *this;
}

WorkerConfig& WorkerConfig::register_batch_job(std::string name, std::string queue, BatchFn fn, unsigned workers) {
  // A batch kind also runs alone (a batch of one) through the single path.
  JobFn single = [fn](std::string_view arg, const JobState& st,
                      const JobContext& ctx) -> orv_util::Status<std::string> {
    auto r = fn({BatchItem{arg, ctx}}, st);
    if (r.empty()) return orv_util::err(std::string("empty batch result"));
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
  unsigned failures = 0;
  std::uint64_t seq = 0;  // order in which it became ready
};
}  // namespace

struct Queue::Impl {
  // The ready jobs of one kind, first in first out.
  struct Kind {
    std::deque<Job> ready;
    bool batch_running = false;  // a worker runs a batch of this kind
  };
  struct Lane {
    std::map<std::string, Kind, std::less<>> kinds;
    std::multimap<Clock::time_point, Job> delayed;  // retries and scheduled jobs, by ready time
    size_t ready = 0;                               // jobs in `kinds`
    size_t running = 0;
    unsigned idle = 0;  // workers waiting for a job
    std::condition_variable cv;
    std::vector<std::thread> threads;
  };
  mutable std::mutex mu;
  std::condition_variable done;  // stop() waits here for the lanes to empty
  std::map<std::string, Lane> lanes;
  WorkerConfig config;
  JobState state;
  std::uint64_t next_seq = 0;
  bool started = false;
  bool draining = false;  // no back-off waits, exit when empty
  bool halt = false;      // exit now

  void make_ready(Lane& lane, Job job) {
    job.seq = next_seq++;
    auto& kind = lane.kinds[job.name];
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
      promote(lane, draining ? Clock::time_point::max() : Clock::now());
      auto* kind = next_kind(lane);
      if (!kind) {
        if (draining && lane.ready == 0 && lane.delayed.empty()) return;
        ++lane.idle;
        if (!draining && !lane.delayed.empty()) {
          // A copy: another worker may take the job while this one waits.
          const auto due = lane.delayed.begin()->first;
          lane.cv.wait_until(lk, due);
        } else {
          lane.cv.wait(lk);
        }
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
        lk.unlock();
        run_batch(*batch, jobs);
        lk.lock();
        kind->second.batch_running = false;
        lane.running -= n;
        finished(lane);
        continue;
      }
      Job job = std::move(ready.front());
      ready.pop_front();
      --lane.ready;
      ++lane.running;
      wake_one(lane);
      lk.unlock();
      run(job);
      lk.lock();
      --lane.running;
      finished(lane);
    }
  }

  void run_batch(const BatchFn& fn, std::vector<Job>& jobs) {
    const auto start = Clock::now();
    std::vector<BatchItem> items;
    items.reserve(jobs.size());
    for (const auto& j : jobs)
      items.push_back(BatchItem{j.arg, JobContext{j.queued_at, j.failures + 1, start + j.settings.timeout}});
    std::vector<orv_util::Status<std::string>> results;
    try {
      results = fn(items, state);
    } catch (const std::exception& e) {
      results.clear();
      results.resize(jobs.size(), orv_util::err(std::string(e.what())));
    }
    if (results.size() != jobs.size()) results.resize(jobs.size(), orv_util::err(std::string("job panicked")));
    for (size_t i = 0; i < jobs.size(); ++i) {
      auto r = std::move(results[i]);
      if (!r && Clock::now() >= items[i].context.deadline) r = orv_util::err("timed out: " + r.error());
      if (!r) retry_or_drop(jobs[i], r.error());
    }
  }

  void retry_or_drop(Job& job, const std::string& error) {
    ++job.failures;
    if (job.failures > job.settings.max_retries) {
      ORV_LOG->error("Job {} failed {} times and is dropped: {}", job.name, job.failures, error);
      return;
    }
    auto delay = job.settings.backoff_base;
    for (unsigned i = 1; i < job.failures; ++i) delay *= 2;
    ORV_LOG->warn("Job {} failed (run {}): {}", job.name, job.failures, error);
    std::lock_guard lk(mu);
    auto& lane = lanes[job.settings.queue];
    lane.delayed.emplace(Clock::now() + delay, std::move(job));
    if (lane.idle) lane.cv.notify_one();
  }

  void run(Job& job) {
    auto found = config.jobs().find(job.name);
    if (found == config.jobs().end()) {
      ORV_LOG->error("Unknown job kind {}; job dropped", job.name);
      return;
    }
    auto start = Clock::now();
    JobContext ctx{job.queued_at, job.failures + 1, start + job.settings.timeout};
    orv_util::Status<std::string> r = orv_util::err(std::string("job panicked"));
    try {
      r = found->second.second(job.arg, state, ctx);
    } catch (const std::exception& e) {
      r = orv_util::err(std::string(e.what()));
    }
    if (!r && Clock::now() >= ctx.deadline) r = orv_util::err("timed out: " + r.error());
    if (r) return;
    retry_or_drop(job, r.error());
  }
};

Queue::Queue() : impl_(std::make_unique<Impl>()) {}

Queue::~Queue() { stop(std::chrono::milliseconds(0)); }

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

bool Queue::push(std::string name, std::string arg, JobSettings settings) {
  std::lock_guard lk(impl_->mu);
  if (impl_->draining || impl_->halt) return false;
  auto& lane = impl_->lanes[settings.queue];
  Job job{std::move(name), std::move(arg), settings, std::chrono::system_clock::now(), 0};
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
  for (const auto& [_, lane] : impl_->lanes) n += lane.ready + lane.delayed.size() + lane.running;
  return n;
}

size_t Queue::stop(std::chrono::milliseconds bound) {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(impl_->mu);
    impl_->draining = true;
    for (auto& [_, lane] : impl_->lanes) lane.cv.notify_all();
    auto until = Clock::now() + bound;
    impl_->done.wait_until(lk, until, [&] {
      for (const auto& [_, lane] : impl_->lanes)
        if (lane.ready || !lane.delayed.empty() || lane.running) return false;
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
  size_t left = 0;
  for (auto& [_, lane] : impl_->lanes) {
    left += lane.ready + lane.delayed.size();
    lane.kinds.clear();
    lane.delayed.clear();
    lane.ready = 0;
  }
  if (left) ORV_LOG->warn("{} queued jobs were not run before stop", left);
  return left;
}

void on_start(QueueHandle handle) { handle.reset(); }

void QueueSet::add(const QueueHandle& queue) {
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
