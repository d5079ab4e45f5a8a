#pragma once
// The recipe process monitor: one pass keeps every user's recipe record in
// step with its process and its output files, and collects the completion
// and failure events.

#include <shared_mutex>

#include "common/types/user.hpp"
#include "orv_app_lib/handlers/frame.hpp"
#include "orv_app_lib/state/state.hpp"

namespace orv_bg::bg::monitor {

using common::types::user::UserId;

// Held under its write lock for a whole pass, so passes never overlap. What
// a run's end needs to be recorded once is kept in the run record itself.
class ProcessInformation {
 public:
  std::shared_mutex& lock() { return mu_; }

 private:
  std::shared_mutex mu_;
};

// One pass over every user present. `info` must be held under its write
// lock by the caller. A running process found stopped shows "paused"; a
// "paused" the monitor set goes back to "running" once the process runs
// again. A run whose process is gone ends once (see run_end.hpp): its status
// and its RecipeCompleted or RecipeFailed, unless whatever replaced the run
// recorded it first. A stderr that cannot be read is logged and its event
// goes without the text; the pass goes on.
orv_util::Status<common::error::Error> monitor_recipe(const orv_app_lib::state::AppState& state,
                                                      ProcessInformation& info,
                                                      orv_app_lib::handlers::HandlerResponse& events);

}  // namespace orv_bg::bg::monitor
