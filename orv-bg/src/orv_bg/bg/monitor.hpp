#pragma once
// The recipe process monitor: one pass keeps every user's recipe record in
// step with its process and its output files, and collects the completion
// and failure events.

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "common/types/user.hpp"
#include "orv_app_lib/handlers/frame.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_util/process.hpp"

namespace orv_bg::bg::monitor {

using common::types::user::UserId;

// What the monitor remembers between passes: per user, the run whose end
// has been logged, so each run logs its end once.
class ProcessInformation {
 public:
  // A run is its process: pid and start time (start time 0 when the pid had
  // no process when it was recorded; pid 0 when none is recorded).
  using Run = orv_util::process::ProcessRecord;

  std::shared_mutex& lock() { return mu_; }
  std::unordered_map<UserId, Run>& logged() { return logged_; }

 private:
  std::shared_mutex mu_;
  std::unordered_map<UserId, Run> logged_;
};

// One pass over every user present. `info` must be held under its write
// lock by the caller. A run whose process is gone (a child of the server once
// its exit is stored) ends, once: "killed" for the run the server killed, else
// its own failure report, else "failed" for a non-zero exit or signal or a
// non-empty stderr, else "complete". A stderr that cannot be read is logged
// and its event goes without the text; the pass goes on.
orv_util::Status<common::error::Error> monitor_recipe(const orv_app_lib::state::AppState& state,
                                                      ProcessInformation& info,
                                                      orv_app_lib::handlers::HandlerResponse& events);

}  // namespace orv_bg::bg::monitor
