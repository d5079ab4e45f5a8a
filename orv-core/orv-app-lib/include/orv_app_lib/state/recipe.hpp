#pragma once
// Recipe process control of a user's live session: the stored code and name,
// queuing (the old process stopped, the new one started), stopping, pausing,
// emergency-stopping and resuming the process, and the CSV answer to an input
// request. A started process learns its user and the server's TCP address
// from its environment; its output goes to "recipe.stdout" and
// "recipe.stderr" in the user's temporary directory.
//
//   HandlerResponse kept;
//   auto r = recipe::queue_recipe(state, account, UserId::user(3), code, Replace::Always, &kept);
//   (r ? *r : kept).queue_log_events(jobs);   // killed?, queued, started
//
// Audit events are made only for an account of the form User(n). Signals
// reach the process only while its pid still names the process that was
// recorded (pid and start time) and it is live; otherwise nothing changes. A
// started run shows "queued" with pause_on_queue (the recipe waits for "run"
// itself), else "running"; a child started here is reaped when it ends and
// its exit kept for the monitor.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/types/user.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/state/handler_response.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_types/recipe/recipe.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::state::recipe {

using handlers::HandlerResponse;
using handlers::HandlerResult;
using orv_types::recipe::RecipeStatus;

// "lab" for the lab, "sim" for a simulation user.
std::string_view mode_text(const UserId& user_id);

// None clears the stored value.
void set_recipe_code(const AppState& state, const UserId& user_id, std::optional<std::string> code);
void set_recipe_name(const AppState& state, const UserId& user_id, std::optional<std::string> name);
// Records the process (pid and start time) as the user's recipe process.
void set_recipe_pid(const AppState& state, const UserId& user_id, std::uint64_t pid);

// Stops the recorded process when it is live (KilledRecipe, status killed)
// and always resets the recipe's session data.
HandlerResponse kill_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id);
// Suspend a live process; the status becomes paused or estopped.
HandlerResponse pause_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id);
HandlerResponse estop_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id);
// Continues a live process; the status becomes running. The event names the
// previous status when one is given.
HandlerResponse resume_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id,
                              std::optional<RecipeStatus> previous_status);

// How a queue treats an active run of the slot.
enum class Replace : std::uint8_t {
  Always,    // the active run is killed first ("force")
  WhenIdle,  // refused while a run is active
};

// The slot's turn, held for one decision on its run: queuing, activation,
// takeover and kill happen one at a time per slot (the lab and each user).
// Taking it records the end of a run whose process has ended meanwhile (into
// `events`), so `busy` sees the slot as it is now; once the server's stop has
// begun it records nothing and no process may start.
class RunTurn {
 public:
  RunTurn(const AppState& state, const UserId& user_id, HandlerResponse& events);
  // An active status or a live process.
  bool busy() const;
  // The server's stop had begun when the turn was taken.
  bool stopping() const { return stopping_; }
  orv_types::recipe::UserRecipe& recipe() { return recipe_; }

 private:
  orv_types::recipe::UserRecipe recipe_;
  std::unique_lock<std::mutex> lock_;
  bool stopping_;
};

// One step under the slot's turn: the old run's end (recorded when it had
// ended, killed with its whole group when live), `code` stored when given,
// and the stored code started as the slot's new run (nothing is started
// without code). Events in order: the old run's end or its kill, queued,
// started. The command, the output files (opened, not yet emptied) and the
// room of the run's record are made ready before the old run is ended, so
// their errors leave it running: `RecipeIsActive` once a stop has begun, or
// with `WhenIdle` while a run is active; `Common` for the command, its
// directories and output files ("python path not set" when the program is
// absent), `Generic` for the run record. After the end only `Io` (the
// program cannot be started) is left. On any error the events made before it
// (a run found ended, the kill) are moved to `*kept`, to be stored all the
// same.
HandlerResult queue_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id,
                           std::optional<std::string> code, Replace replace = Replace::Always,
                           HandlerResponse* kept = nullptr);
HandlerResult queue_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id,
                           std::optional<std::string> code, orv_util::command::CommandRunner& runner,
                           Replace replace = Replace::Always, HandlerResponse* kept = nullptr);

// A process that registers with `pid` for the slot, under its turn: its own
// run keeps the slot; another takes it over, the old run killed first
// (unless `force_kill_on_queue` is false; KilledRecipe for the slot's
// account, none for the lab) and its end recorded. Resets the session data.
HandlerResponse take_over(const AppState& state, const UserId& user_id, std::uint64_t pid);

// Kills the slot's run under its turn; no events, nothing reset.
void stop_run(const AppState& state, const UserId& user_id);

// The process group of each slot's current run that the server started and
// whose leader is not reaped, with the slot's user.
std::unordered_map<std::uint32_t, UserId> run_groups(const AppState& state);

// Stores the parsed CSV as the pending input's value (see csv.hpp) and resumes
// the recipe when the input asked to pause it. `Csv` on a malformed upload,
// nothing changed.
orv_util::Status<error::Error> set_recipe_csv_input(const AppState& state, const UserId& user_id,
                                                    std::string_view bytes);

}  // namespace orv_app_lib::state::recipe
