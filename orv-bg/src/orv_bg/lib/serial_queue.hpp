#pragma once
// Jobs that must run one at a time per key, in the order they were posted,
// while jobs of different keys run in parallel on the executor. A job posted
// from a thread of the executor's context is a continuation of the poster:
// it runs after the poster's handler, on that thread unless another is idle
// and free to take it.
//
// A job may wait at a gate before it runs: the gate returns true when the
// job may run now; otherwise it arranges for `resume` to be called (from any
// thread) once it is worth asking again. The key's later jobs wait behind it;
// no thread blocks.
//
//   SerialQueues<Endpoint> q(io.get_executor());
//   q.post(client, [] { handle(...); });   // jobs of one client never reorder
//   q.post(client, job, [](std::function<void()> resume) {
//     if (ready()) return true;
//     when_ready(std::move(resume));
//     return false;
//   });

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

namespace orv_bg::lib {

template <class Key, class Compare = std::less<Key>>
class SerialQueues {
 public:
  using Job = std::function<void()>;
  using Gate = std::function<bool(std::function<void()> resume)>;

  explicit SerialQueues(boost::asio::any_io_executor ex) : s_(std::make_shared<Shared>(std::move(ex))) {}

  void post(const Key& key, Job job, Gate gate = {}) {
    std::unique_lock lock(s_->m);
    auto [it, fresh] = s_->queues.try_emplace(key);
    it->second.push_back(Entry{std::move(job), std::move(gate)});
    if (!fresh) return;  // a drain of this key is already scheduled
    lock.unlock();
    boost::asio::defer(s_->ex, [s = s_, key] { drain(s, key); });
  }

  // Keys with queued or running jobs.
  std::size_t active() const {
    std::lock_guard lock(s_->m);
    return s_->queues.size();
  }

 private:
  struct Entry {
    Job job;
    Gate gate;
  };
  struct Shared {
    explicit Shared(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    mutable std::mutex m;
    std::map<Key, std::deque<Entry>, Compare> queues;  // the front job is the running one
  };

  // Runs the key's front job once its gate lets it, then schedules the next
  // one (other keys get their turn in between). Only this drain removes the
  // front entry, and neither posts nor other keys move it, so it is used
  // without the lock.
  static void drain(const std::shared_ptr<Shared>& s, const Key& key) {
    Entry* front = nullptr;
    {
      std::lock_guard lock(s->m);
      front = &s->queues.at(key).front();
    }
    if (front->gate && !front->gate([s, key] { boost::asio::post(s->ex, [s, key] { drain(s, key); }); })) return;
    front->job();
    // Destroyed after the lock is let go: what they hold may post again.
    const Entry ran = std::move(*front);
    std::unique_lock lock(s->m);
    auto it = s->queues.find(key);
    it->second.pop_front();
    if (it->second.empty()) {
      s->queues.erase(it);
      return;
    }
    lock.unlock();
    boost::asio::defer(s->ex, [s, key] { drain(s, key); });
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace orv_bg::lib
