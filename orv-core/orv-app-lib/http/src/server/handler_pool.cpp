/*
 * Runs handlers on a fixed set of threads, starting one only when the reply budget has room for
 * it. submit() queues a job under an id, `Turns` picks which id goes next, and a thread in serve()
 * takes it, runs it and reports through `done`: true after a run, false for a job dropped unrun.
 * withdraw() and stop() drop jobs still waiting. Queue and stages change under one mutex, while
 * `run` and `done` are called outside it.
 */
#include "orv_app_lib/server/handler_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server {

class HandlerPool::Job {
 public:
  enum class Stage { Waiting, Running, Over };
  // Stays 0 for a job refused by a stopping pool; queued ids start at 1.
  Turns::Id id = 0;
  web::Principal who;
  // Borrowed from the submitter, so it must outlive the wait and the run; serve() doesn't touch it
  // after `done`.
  web::Budget::Share* room = nullptr;
  std::function<void()> run;
  std::function<void(bool)> done;
  std::function<bool()> gone;
  Stage stage = Stage::Waiting;  // under the pool's lock
};

struct HandlerPool::State {
  Limits limits;
  std::unique_ptr<Turns> turns;
  std::shared_ptr<web::Budget> replies;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  Turns::Id last_id = 0;
  // Holds the same ids as `turns` until the pool stops; serve() dereferences its lookup unchecked
  // and relies on this.
  std::unordered_map<Turns::Id, std::shared_ptr<Job>> waiting;
  // A request waits for room: a reply's bytes given back wake a thread.
  std::atomic<bool> short_of_room{false};
  std::vector<std::thread> threads;

  // `mu` held: a waiting job can start now.
  bool ready() {
    if (turns->empty()) return false;
    const bool room = replies->fits(limits.reply_room);
    short_of_room.store(!room);
    return room;
  }

  // Called by the budget when bytes come back. Taking `mu` lets a thread that has just found no
  // room reach its wait before the notify. A caller already holding `mu` would deadlock here.
  void room_freed() {
    if (!short_of_room.load()) return;
    { std::lock_guard lk(mu); }
    cv.notify_one();
  }

  void serve() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || ready(); });
      if (stopping) return;
      const auto id = *turns->next();
      auto it = waiting.find(id);
      std::shared_ptr<Job> job = std::move(it->second);
      waiting.erase(it);
      // A client may have gone since the request's last look at it.
      const bool wanted = !job->gone || !job->gone();
      job->stage = wanted ? Job::Stage::Running : Job::Stage::Over;
      // Raised under `mu`, before another thread can make its own check in ready(). With
      // reply_room 64, a share of 10 grows to 64 and one of 100 stays.
      if (wanted) job->room->hold(std::max(job->room->size(), limits.reply_room));
      auto run = std::move(job->run);
      auto done = std::move(job->done);
      job->gone = nullptr;
      lk.unlock();
      if (wanted) {
        try {
          run();
        } catch (const std::exception& e) {
          ORV_LOG->error("Handler failed: {}", e.what());
        }
      }
      // Frees what the handler captured while the request still exists.
      run = nullptr;
      // The request may be gone once `done` has run.
      done(wanted);
      done = nullptr;
      lk.lock();
      job->stage = Job::Stage::Over;
      // Also reached for a job whose client had gone, since next() had already picked it.
      turns->done(job->id);
      // Another job may fit now that this one's thread is free.
      if (ready()) cv.notify_one();
    }
  }
};

HandlerPool::HandlerPool(Limits limits, std::unique_ptr<Turns> turns) : s_(std::make_shared<State>()) {
  limits.threads = std::max(1u, limits.threads);
  // Room 150 with a budget of 100 becomes 100, which an unused budget can still cover.
  limits.reply_room = std::min(limits.reply_room, limits.reply_budget);
  s_->limits = limits;
  s_->turns = std::move(turns);
  // Weak because the state owns the budget, which owns this callback; a strong pointer would form
  // a cycle and keep both alive.
  std::weak_ptr<State> w = s_;
  s_->replies = std::make_shared<web::Budget>(limits.reply_budget, [w] {
    if (auto s = w.lock()) s->room_freed();
  });
  // Each thread shares the state, so one detached by stop() can still finish its loop.
  for (unsigned i = 0; i < limits.threads; ++i) s_->threads.emplace_back([s = s_] { s->serve(); });
}

HandlerPool::~HandlerPool() { stop(); }

std::shared_ptr<HandlerPool::Job> HandlerPool::submit(const web::Principal& who, web::Budget::Share& room,
                                                      std::function<void()> run, std::function<void(bool)> done,
                                                      std::function<bool()> gone) {
  auto job = std::make_shared<Job>();
  job->who = who;
  job->room = &room;
  job->run = std::move(run);
  job->done = std::move(done);
  job->gone = std::move(gone);
  std::function<void(bool)> dropped;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->stopping) {
      job->id = ++s_->last_id;
      s_->waiting.emplace(job->id, job);
      s_->turns->wait(job->id, who);
    } else {
      job->stage = Job::Stage::Over;
      dropped = std::move(job->done);
      job->run = nullptr;
      job->gone = nullptr;
    }
  }
  // In a stopping pool `done` runs on the caller's thread, before submit() returns.
  if (dropped) {
    dropped(false);
    return job;
  }
  s_->cv.notify_one();
  return job;
}

void HandlerPool::withdraw(const std::shared_ptr<Job>& job) {
  std::function<void(bool)> done;
  std::function<void()> run;
  {
    std::lock_guard lk(s_->mu);
    // Too late once a thread has taken the job: it runs on, and its `done` comes from that thread.
    if (job->stage != Job::Stage::Waiting) return;
    job->stage = Job::Stage::Over;
    s_->turns->leave(job->id);
    s_->waiting.erase(job->id);
    done = std::move(job->done);
    run = std::move(job->run);
    job->gone = nullptr;
  }
  run = nullptr;
  done(false);
}

void HandlerPool::stop() {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    // A second stop(), such as the destructor's, finds no threads left to join.
    threads.swap(s_->threads);
    for (auto& [id, job] : s_->waiting) {
      job->stage = Job::Stage::Over;
      job->gone = nullptr;
      dropped.push_back(std::move(job));
    }
    s_->waiting.clear();
  }
  s_->cv.notify_all();
  for (auto& job : dropped) {
    auto done = std::move(job->done);
    job->run = nullptr;
    if (done) done(false);
  }
  // A handler that stops the pool ends with its job; its thread is not
  // waited for.
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

const std::shared_ptr<web::Budget>& HandlerPool::replies() const { return s_->replies; }

std::size_t HandlerPool::waiting() const {
  std::lock_guard lk(s_->mu);
  return s_->waiting.size();
}

}  // namespace orv_app_lib::server
