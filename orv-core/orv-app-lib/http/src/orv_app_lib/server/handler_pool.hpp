#pragma once
// Where the handlers that can take long run, never on an HTTP I/O thread:
// a few threads of their own, and the reply budget, the bytes of replies in
// flight (built, or waiting to be written) against one limit. A request
// waits for a thread and for room for its reply, in the order its Turns
// decide; one withdrawn before its turn (its client went) never runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "orv_app_lib/server/turns.hpp"
#include "orv_app_lib/web/budget.hpp"
#include "orv_app_lib/web/http.hpp"

namespace orv_app_lib::server {

class HandlerPool {
 public:
  struct Limits {
    unsigned threads = 4;
    std::uint64_t reply_budget = 256ull << 20;
    // What a reply takes of the budget before it is built; once built, its
    // own size takes the place of this.
    std::uint64_t reply_room = 8ull << 20;
  };
  explicit HandlerPool(Limits limits, std::unique_ptr<Turns> turns = fair_turns());
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  class Job;
  // A request of `who`: in its turn `room` is made to hold the reply room,
  // then `run` runs on a pool thread and `done(true)` follows. `done(false)`
  // instead when it is withdrawn, or the pool stops, before its turn, or
  // `gone` (asked on the pool thread as the turn comes) says its client
  // went. `room` must live until `done`.
  std::shared_ptr<Job> submit(const web::Principal& who, web::Budget::Share& room, std::function<void()> run,
                              std::function<void(bool ran)> done, std::function<bool()> gone = {});
  // The request's client went: a job still waiting is dropped (`done(false)`
  // on this thread); one that runs goes on to its end.
  void withdraw(const std::shared_ptr<Job>& job);
  // Lets the running jobs end and joins the threads; the waiting ones are
  // dropped.
  void stop();

  // The reply budget, for the replies of handlers that run elsewhere.
  const std::shared_ptr<web::Budget>& replies() const;
  std::size_t waiting() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace orv_app_lib::server
