#include "orv_app_lib/jobs/queue.hpp"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "orv_util/log.hpp"

namespace orv_app_lib::jobs {

namespace {
// The default logger: its lines carry no target.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = orv_util::log::logger("");
  return l;
}
}  // namespace

using Clock = std::chrono::steady_clock;

WorkerConfig& WorkerConfig::register_job(std::string name, std::string queue, JobFn fn, unsigned workers) {
  workers_.emplace(queue, workers);
  jobs_[std::move(name)] = {std::move(queue), std::move(fn)};
  return *this;
}

WorkerConfig& WorkerConfig::register_batch_job(std::string name, std::string queue, BatchFn fn,
                                               unsigned workers) {
  // A batch kind also runs alone (a batch of one) through the single path.
  JobFn single = [fn](std::string_view arg, const JobState& st, const JobContext& ctx) -> orv_util::Status<std::string> {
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
};
}  // namespace

struct Queue::Impl {
  struct Lane {
    std::multimap<Clock::time_point, Job> waiting;  // by ready time
    size_t running = 0;
    std::vector<std::thread> threads;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Lane> lanes;
  WorkerConfig config;
  JobState state;
  bool started = false;
  bool draining = false;  // no back-off waits, exit when empty
  bool halt = false;      // exit now
  std::set<std::string> batches_running;  // batch kinds a worker is running

  void work(const std::string& lane_name) {
    std::unique_lock lk(mu);
    Lane& lane = lanes[lane_name];
    for (;;) {
      if (halt) return;
      if (lane.waiting.empty()) {
        if (draining) return;
        cv.wait(lk);
        continue;
      }
      // A batch kind runs one batch at a time, so its jobs are stored first
      // in, first out; its jobs wait while another worker runs one.
      auto it = lane.waiting.begin();
      while (it != lane.waiting.end() && batches_running.count(it->second.name)) ++it;
      if (it == lane.waiting.end()) {
        cv.wait(lk);
        continue;
      }
      if (!draining && it->first > Clock::now()) {
        // A copy: another worker may take the job while this one waits.
        const auto due = it->first;
        cv.wait_until(lk, due);
        continue;
      }
      Job job = std::move(it->second);
      lane.waiting.erase(it);
      if (const BatchFn* batch = config.batch(job.name)) {
        // Take the other ready jobs of the same kind along.
        std::vector<Job> jobs;
        jobs.push_back(std::move(job));
        const auto now = Clock::now();
        for (auto j = lane.waiting.begin(); j != lane.waiting.end() && jobs.size() < kMaxBatch;) {
          if (!draining && j->first > now) break;
          if (j->second.name == jobs.front().name) {
            jobs.push_back(std::move(j->second));
            j = lane.waiting.erase(j);
          } else {
            ++j;
          }
        }
        lane.running += jobs.size();
        const std::string kind = jobs.front().name;
        batches_running.insert(kind);
        lk.unlock();
        run_batch(*batch, jobs);
        lk.lock();
        batches_running.erase(kind);
        lane.running -= jobs.size();
        cv.notify_all();
        continue;
      }
      ++lane.running;
      lk.unlock();
      run(job);
      lk.lock();
      --lane.running;
      cv.notify_all();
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
      log()->error("Job {} failed {} times and is dropped: {}", job.name, job.failures, error);
      return;
    }
    auto delay = job.settings.backoff_base;
    for (unsigned i = 1; i < job.failures; ++i) delay *= 2;
    log()->warn("Job {} failed (run {}): {}", job.name, job.failures, error);
    std::lock_guard lk(mu);
    auto& lane = lanes[job.settings.queue];
    lane.waiting.emplace(Clock::now() + delay, std::move(job));
    cv.notify_all();
  }

  void run(Job& job) {
    auto found = config.jobs().find(job.name);
    if (found == config.jobs().end()) {
      log()->error("Unknown job kind {}; job dropped", job.name);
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
  Job job{std::move(name), std::move(arg), settings, std::chrono::system_clock::now(), 0};
  auto ready = Clock::now();
  if (settings.scheduled_at) {
    auto wait = *settings.scheduled_at - std::chrono::system_clock::now();
    if (wait.count() > 0) ready += std::chrono::duration_cast<Clock::duration>(wait);
  }
  impl_->lanes[settings.queue].waiting.emplace(ready, std::move(job));
  impl_->cv.notify_all();
  return true;
}

size_t Queue::pending() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [_, lane] : impl_->lanes) n += lane.waiting.size() + lane.running;
  return n;
}

size_t Queue::stop(std::chrono::milliseconds bound) {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(impl_->mu);
    impl_->draining = true;
    impl_->cv.notify_all();
    auto until = Clock::now() + bound;
    impl_->cv.wait_until(lk, until, [&] {
      for (const auto& [_, lane] : impl_->lanes)
        if (!lane.waiting.empty() || lane.running) return false;
      return true;
    });
    impl_->halt = true;
    impl_->cv.notify_all();
    for (auto& [_, lane] : impl_->lanes)
      for (auto& t : lane.threads) threads.push_back(std::move(t));
    for (auto& [_, lane] : impl_->lanes) lane.threads.clear();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard lk(impl_->mu);
  size_t left = 0;
  for (auto& [_, lane] : impl_->lanes) {
    left += lane.waiting.size();
    lane.waiting.clear();
  }
  if (left) log()->warn("{} queued jobs were not run before stop", left);
  return left;
}

void on_start(QueueHandle handle) { handle.reset(); }

}  // namespace orv_app_lib::jobs
