#include "orv_app_lib/server/hash_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server {

struct HashPool::State {
  using Run = std::function<void(bool)>;
  struct Address {
    std::size_t places = 0;  // waiting and running
    std::deque<Run> waiting;
    std::uint64_t admitted = 0;  // when its newest request was admitted
  };
  Limits limits;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::size_t places = 0;
  std::uint64_t clock = 0;  // counts admissions and turns
  std::unordered_map<std::string, Address> addresses;
  std::deque<std::string> turns;  // addresses with waiting requests, in turn order
  // When each address last had a turn; kept while it comes and goes.
  std::unordered_map<std::string, std::uint64_t> served;
  std::vector<std::thread> threads;

  // `mu` held: an address drops out once it holds nothing.
  void forget_if_idle(std::unordered_map<std::string, Address>::iterator it) {
    if (it->second.places == 0 && it->second.waiting.empty()) addresses.erase(it);
  }

  std::uint64_t served_at(const std::string& address) const {
    auto it = served.find(address);
    return it == served.end() ? 0 : it->second;
  }

  // `mu` held: the newest waiting request of the address holding most; among
  // those holding as many, of the one served last (then admitted last), so
  // a newcomer keeps its place against addresses that have had their turns.
  Run evict() {
    auto most = addresses.end();
    auto later = [&](auto a, auto b) {
      if (a->second.places != b->second.places) return a->second.places > b->second.places;
      const auto sa = served_at(a->first), sb = served_at(b->first);
      if (sa != sb) return sa > sb;
      return a->second.admitted > b->second.admitted;
    };
    for (auto it = addresses.begin(); it != addresses.end(); ++it)
      if (!it->second.waiting.empty() && (most == addresses.end() || later(it, most))) most = it;
    if (most == addresses.end()) return nullptr;
    Run out = std::move(most->second.waiting.back());
    most->second.waiting.pop_back();
    --most->second.places;
    --places;
    if (most->second.waiting.empty()) std::erase(turns, most->first);
    forget_if_idle(most);
    return out;
  }

  // `mu` held: the turn of an address; the record of idle addresses stays
  // bounded.
  void mark_served(const std::string& address) {
    served[address] = ++clock;
    if (served.size() > 4 * limits.total + 1024)
      std::erase_if(served, [&](const auto& e) { return !addresses.count(e.first); });
  }

  void serve() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !turns.empty(); });
      if (stopping) return;
      std::string address = std::move(turns.front());
      turns.pop_front();
      auto it = addresses.find(address);
      Run run = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
      mark_served(address);
      if (!it->second.waiting.empty()) turns.push_back(address);
      lk.unlock();
      try {
        run(true);
      } catch (const std::exception& e) {
        ORV_LOG->error("Password computation failed: {}", e.what());
      }
      run = nullptr;
      lk.lock();
      if (stopping) return;
      it = addresses.find(address);
      --it->second.places;
      --places;
      forget_if_idle(it);
    }
  }
};

HashPool::HashPool(Limits limits) : s_(std::make_unique<State>()) {
  if (limits.threads == 0) limits.threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  s_->limits = limits;
  for (unsigned i = 0; i < limits.threads; ++i) s_->threads.emplace_back([s = s_.get()] { s->serve(); });
}

HashPool::~HashPool() { stop(); }

void HashPool::submit(std::string address, std::function<void(bool)> run) {
  State::Run evicted;
  bool refused = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopping) return;
    auto& mine = s_->addresses[address];
    if (mine.places >= s_->limits.per_address) {
      refused = true;
    } else if (s_->places >= s_->limits.total) {
      if (mine.places > 0 || !(evicted = s_->evict())) refused = true;
    }
    if (refused) {
      s_->forget_if_idle(s_->addresses.find(address));
    } else {
      // `evict` may have dropped other addresses, never this one's entry
      // (it holds no waiting request).
      auto& a = s_->addresses[address];
      ++a.places;
      ++s_->places;
      a.admitted = ++s_->clock;
      if (a.waiting.empty()) s_->turns.push_back(address);
      a.waiting.push_back(std::move(run));
    }
  }
  if (!refused) s_->cv.notify_one();
  if (evicted) evicted(false);
  if (refused) run(false);
}

void HashPool::stop() {
  std::vector<std::thread> threads;
  std::deque<State::Run> dropped;
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    threads.swap(s_->threads);
    for (auto& [address, a] : s_->addresses)
      for (auto& r : a.waiting) dropped.push_back(std::move(r));
    s_->addresses.clear();
    s_->turns.clear();
    s_->places = 0;
  }
  s_->cv.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

unsigned HashPool::threads() const { return s_->limits.threads; }

std::size_t HashPool::held() const {
  std::lock_guard lk(s_->mu);
  return s_->places;
}

}  // namespace orv_app_lib::server
