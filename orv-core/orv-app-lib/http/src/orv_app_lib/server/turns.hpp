#pragma once
// The order in which requests that wait for a place of a shared pool (a
// thread of the handler pool with room for the reply) get one, across their
// principals. The pool calls it under its own lock, from one thread at a
// time. fair_turns() decides them by the shared pools' admission rule.

#include <cstdint>
#include <memory>
#include <optional>

#include "orv_app_lib/web/http.hpp"

namespace orv_app_lib::server {

class Turns {
 public:
  using Id = std::uint64_t;
  virtual ~Turns() = default;

  // A request of `who` waits for a place.
  virtual void wait(Id id, const web::Principal& who) = 0;
  // The waiting request to serve next, taken out; none when none waits.
  virtual std::optional<Id> next() = 0;
  // A waiting request leaves before its turn (its client went).
  virtual void leave(Id id) = 0;
  // A request that was served gives its place back.
  virtual void done(Id id) = 0;
  virtual bool empty() const = 0;
};

std::unique_ptr<Turns> fair_turns();

}  // namespace orv_app_lib::server
