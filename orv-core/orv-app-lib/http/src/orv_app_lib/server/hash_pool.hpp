#pragma once
// The pool that runs the password computations of requests, off the HTTP
// workers, admitted by client address under the shared admission rule
// (admission.hpp): a request holds one place from its admission until its
// work starts; each address holds at most `per_address` places and all
// together at most `total`, and the threads bound the work running. Waiting
// requests take turns over their addresses.
// Past `total`, the newest waiting request of the address holding most gives
// its place to a request of an address holding fewer (of those holding as
// many, the address refused or given way last), and is refused; a request of
// the address holding most is refused.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orv_app_lib::server {

class HashPool {
  struct State;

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

  // A submitted request, for its client's end.
  class Ticket {
   public:
    Ticket() = default;
    // Its client went: unless its work has started, it never runs and is
    // refused at once. Any thread, any number of times.
    void withdraw();

   private:
    friend class HashPool;
    std::weak_ptr<State> pool_;
    std::weak_ptr<void> request_;
  };

  // One request of `address`: `run(true)` on a pool thread in its turn, or
  // `run(false)` when it is refused, at once or later when its place is
  // taken. Called once, from either thread; never once the pool has stopped.
  Ticket submit(std::string address, std::function<void(bool admitted)> run);
  // Lets the running work end and joins the threads; waiting requests are
  // dropped without a call.
  void stop();

  unsigned threads() const;
  // Places held now: the requests waiting.
  std::size_t held() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace orv_app_lib::server
