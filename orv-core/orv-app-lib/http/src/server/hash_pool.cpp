#include "orv_app_lib/server/hash_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "orv_app_lib/server/admission.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server {

namespace {
// A waiting request's place; its rank is its admission, the newest first.
struct Request : admission::Holder {
  std::function<void(bool)> run;
};
}  // namespace

struct HashPool::State {
  explicit State(Limits l) : limits(l), shares({.total = l.total, .per_inner = l.per_address}) {}

  Limits limits;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  admission::Shares shares;  // under mu
  std::int64_t admitted = 0;
  std::vector<std::thread> threads;

  void serve() {
    std::unique_lock lk(mu);
    for (;;) {
      std::shared_ptr<Request> r;
      cv.wait(lk, [&] { return stopping || (r = std::static_pointer_cast<Request>(shares.next())); });
      if (stopping) return;
      // Its place goes back as its work starts: the reply may reach its
      // client before this thread runs again, and the client's next request
      // finds its address holding none. The threads bound the running work.
      shares.remove(*r);
      auto run = std::move(r->run);
      lk.unlock();
      try {
        run(true);
      } catch (const std::exception& e) {
        ORV_LOG->error("Password computation failed: {}", e.what());
      }
      run = nullptr;
      lk.lock();
    }
  }
};

HashPool::HashPool(Limits limits) {
  if (limits.threads == 0) limits.threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  s_ = std::make_shared<State>(limits);
  for (unsigned i = 0; i < limits.threads; ++i) s_->threads.emplace_back([s = s_.get()] { s->serve(); });
}

HashPool::~HashPool() { stop(); }

HashPool::Ticket HashPool::submit(std::string address, std::function<void(bool)> run) {
  auto r = std::make_shared<Request>();
  r->run = std::move(run);
  std::function<void(bool)> taken;
  admission::Shares::Decision d;
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopping) return {};
    r->rank = ++s_->admitted;
    d = s_->shares.admit(r, {std::move(address), ""}, /*waiting=*/true);
    if (d.taken) taken = std::move(static_cast<Request&>(*d.taken).run);
  }
  if (d.admitted) s_->cv.notify_one();
  if (taken) taken(false);
  if (!d.admitted) {
    auto refused = std::move(r->run);
    refused(false);
    return {};
  }
  Ticket t;
  t.pool_ = s_;
  t.request_ = r;
  return t;
}

void HashPool::Ticket::withdraw() {
  auto s = pool_.lock();
  auto r = std::static_pointer_cast<Request>(request_.lock());
  if (!s || !r) return;
  std::function<void(bool)> run;
  {
    std::lock_guard lk(s->mu);
    if (s->stopping || !r->held() || !r->waiting()) return;
    s->shares.remove(*r);
    run = std::move(r->run);
  }
  if (run) run(false);
}

void HashPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    threads.swap(s_->threads);
    // Waiting requests go without a call: nothing is left to resume them.
    s_->shares.clear();
  }
  s_->cv.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

unsigned HashPool::threads() const { return s_->limits.threads; }

std::size_t HashPool::held() const {
  std::lock_guard lk(s_->mu);
  return s_->shares.held();
}

}  // namespace orv_app_lib::server
