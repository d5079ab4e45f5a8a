#pragma once
// The pool that runs the password computations of requests, off the HTTP
// workers, with admission by client address: a request holds one place from
// its admission until its work has run; each address holds at most
// `per_address` places and all together at most `total`. Waiting requests are
// served round-robin over their addresses. Past `total`, a request whose
// address holds no place takes the place of the newest waiting request of the
// address holding most (of those holding as many, the one that had its turn
// last), and that request is refused; any other request is refused.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orv_app_lib::server {

class HashPool {
 public:
  struct Limits {
    unsigned threads = 0;  // 0: half the cores, at least one
    std::size_t per_address = 2;
    std::size_t total = 64;
  };
  explicit HashPool(Limits limits);
  HashPool() : HashPool(Limits{}) {}
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // One request of `address`: `run(true)` on a pool thread in its turn, or
  // `run(false)` when it is refused, at once or later when its place is
  // taken. Called once, from either thread; never once the pool has stopped.
  void submit(std::string address, std::function<void(bool admitted)> run);
  // Lets the running work end and joins the threads; waiting requests are
  // dropped without a call.
  void stop();

  unsigned threads() const;
  // Places held now, waiting or running.
  std::size_t held() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace orv_app_lib::server
