#pragma once
// The end of a recipe run: how its process stands, and the end decided and
// recorded once, by the monitor or by whatever replaces the run first.
//
//   auto view = run_end::look_at(recipe);
//   if (view.process == run_end::Process::Gone)
//     run_end::record(state, user, recipe, view, events);  // RecipeCompleted or RecipeFailed

#include <optional>

#include "common/types/user.hpp"
#include "orv_app_lib/state/handler_response.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_types/recipe/recipe.hpp"

namespace orv_app_lib::state::recipe::run_end {

using common::types::user::UserId;
using orv_types::recipe::RecipeRun;
using orv_types::recipe::RecipeStatus;
using orv_types::recipe::UserRecipe;

enum class Process {
  None,     // no pid recorded
  Alive,    // exists and runs
  Stopped,  // exists, stopped
  Gone,     // ended: exited (a zombie included) or no longer there
};

struct View {
  RecipeRun run;  // `exit` filled in for a child that is a zombie
  Process process = Process::None;
};

// The slot's run and its process. A pid now held by another process counts
// as gone; a child of the server has ended once its exit is stored or it is
// a zombie (its exit then read without reaping it).
View look_at(const UserRecipe& recipe);

// For a run whose process is gone and whose end is not recorded yet: the
// end by the monitor's rules ("killed" for the run the server killed, its own
// failure report, "failed" for a non-zero exit, a signal or a non-empty
// stderr, else "complete"), stored in the slot as recorded, with
// RecipeCompleted or RecipeFailed appended to `events`. None when nothing was
// recorded: the end was recorded already, or the slot moved on since `view`.
std::optional<RecipeStatus> record(const AppState& state, const UserId& user, UserRecipe& recipe, const View& view,
                                   handlers::HandlerResponse& events);

// Before a new run replaces the slot's run: an ended process gets its end
// recorded now, into `events`.
void record_before_replacing(const AppState& state, const UserId& user, UserRecipe& recipe,
                             handlers::HandlerResponse& events);

}  // namespace orv_app_lib::state::recipe::run_end
