/*
 * Decides whether a slot's run has ended and with which status, then stores that end and reports
 * it. look_at pairs the run's data with the state of its process, and record acts on that view
 * only if the process is gone and the run has no end yet. The recipe has the last word: an event
 * goes out only after it accepts the end, so a refused one leaves no trace in the log. Code about
 * to give the slot a new process uses record_before_replacing, which repeats both steps while the
 * end is refused.
 */
#include "orv_app_lib/state/recipe/run_end.hpp"

#include <string>
#include <utility>

#include "common/system/settings/recipe.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/state/recipe/run_record.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/log.hpp"
#include "orv_util/process.hpp"

ORV_LOG_TARGET("orv_app_lib::state::recipe");

namespace orv_app_lib::state::recipe::run_end {

namespace proc = orv_util::process;
using common::system::settings::recipe::FileInfo;
using db::log_event::system::SystemLogEvent;
using db::log_event::system::SystemLogEventType;
using orv_types::recipe::ExitStatus;

namespace {

// The exit of a child that is a zombie, read without reaping it.
std::optional<ExitStatus> zombie_exit(std::uint32_t pid) {
  auto peeked = orv_util::command::peek_child_exit(static_cast<pid_t>(pid));
  if (!peeked || !*peeked) return std::nullopt;
  return ExitStatus{(*peeked)->exit_code, (*peeked)->signal};
}

// Needs run.process to be set, which look_at checks first. Gone is returned only with an exit in
// view.run, because end_status needs it to tell failure from completion.
Process child_process(View& view, const UserRecipe& recipe) {
  auto& run = view.run;
  if (run.exit) return Process::Gone;
  if (auto exit = zombie_exit(run.process->pid)) {
    // Its waiter may have stored the exit meanwhile; that one counts.
    const auto now = recipe.run();
    // The ids are compared because the slot may have moved on to another run, whose exit says
    // nothing about this one.
    run.exit = now.id == run.id && now.exit ? now.exit : exit;
    return Process::Gone;
  }
  const auto info = proc::find_process(*run.process);
  if (!info) {
    // Reaped since: its waiter stored the exit before reaping it.
    const auto now = recipe.run();
    // No exit to go by, so the run is called alive for now and a later look decides; calling it
    // gone could turn a failed run into a completed one.
    if (now.id != run.id || !now.exit) return Process::Alive;
    run.exit = now.exit;
    return Process::Gone;
  }
  switch (info->status) {
    case proc::ProcessStatus::Stopped:
    case proc::ProcessStatus::TracingStop: return Process::Stopped;
    default: return Process::Alive;
  }
}

bool own_failure(RecipeStatus s) {
  return s == RecipeStatus::Failed || s == RecipeStatus::CompilationError || s == RecipeStatus::CommError;
}

// Gives 0 when the run has no pid at all.
std::uint32_t pid_of(const RecipeRun& run) {
  if (run.process) return run.process->pid;
  return run.pid ? static_cast<std::uint32_t>(*run.pid) : 0u;
}

// The order matters. A killed run also exits by a signal, so the kill is tested before the exit,
// and a failure the recipe reported keeps its own status instead of plain Failed. Output on stderr
// fails a run even if it exited with success: exit code 0 with 12 bytes on stderr gives Failed.
RecipeStatus end_status(const RecipeRun& run, const std::optional<FileInfo>& std_err) {
  const proc::ProcessRecord record = run.process ? *run.process : proc::ProcessRecord{pid_of(run), 0};
  if (run.killed && *run.killed == record) return RecipeStatus::Killed;
  if (run.reported && own_failure(*run.reported)) return *run.reported;
  if (run.child && run.exit && !run.exit->success()) return RecipeStatus::Failed;
  if (std_err && std_err->size > 0) return RecipeStatus::Failed;
  return RecipeStatus::Complete;
}

}  // namespace

View look_at(const UserRecipe& recipe) {
  View view{recipe.run(), Process::None};
  const auto& run = view.run;
  if (!run.pid) return view;
  // With a pid but no process record there is nothing to look up, so the run counts as ended.
  if (!run.process) {
    view.process = Process::Gone;
    return view;
  }
  if (run.child) {
    view.process = child_process(view, recipe);
    return view;
  }
  const auto info = proc::find_process(*run.process);
  view.process = Process::Gone;
  if (info) {
    switch (info->status) {
      // A zombie has finished running, and for a run that is not our child no exit can be read, so
      // it is simply gone.
      case proc::ProcessStatus::Zombie:
      case proc::ProcessStatus::Dead: break;
      case proc::ProcessStatus::Stopped:
      case proc::ProcessStatus::TracingStop: view.process = Process::Stopped; break;
      default: view.process = Process::Alive;
    }
  }
  return view;
}

// Returns the status only if this call stored the end; nullopt means there was nothing to record
// or the recipe refused it.
std::optional<RecipeStatus> record(const AppState& state, const UserId& user, UserRecipe& recipe, const View& view,
                                   handlers::HandlerResponse& events) {
  const auto& run = view.run;
  if (view.process != Process::Gone || run.ended) return std::nullopt;
  const auto settings = state.settings();
  const auto text_of_user = user.to_string();
  const auto std_err = FileInfo::from_path(settings->user_recipe_stderr_file(text_of_user));
  const auto status = end_status(run, std_err);
  std::optional<SystemLogEvent> event;
  const std::string pid_text = run.pid ? std::to_string(*run.pid) : "?";
  const std::string mode = user.is_lab() ? "lab" : "sim";
  // A killed run gets no system event here.
  if (status == RecipeStatus::Complete) {
    event = SystemLogEvent{SystemLogEventType::RecipeCompleted,
                           "recipe with PID " + pid_text + " completed in " + mode + " mode"};
  } else if (status != RecipeStatus::Killed) {
    std::optional<std::string> why;
    // The reason is the first one found: the stderr text, then the exit, then the reported status.
    // If stderr cannot be read, that is logged and the next one is tried.
    if (std_err && std_err->size > 0) {
      auto text = settings->read_user_recipe_stderr(text_of_user);
      if (!text) {
        ORV_LOG->error("Error monitor_recipe: {}", text.error().debug());
      } else if (*text && !(*text)->empty()) {
        why = std::move(**text);
      }
    }
    if (!why && run.child && run.exit && !run.exit->success()) why = run.exit->text();
    if (!why && run.reported && own_failure(*run.reported)) why = std::string(orv_types::recipe::to_str(*run.reported));
    std::optional<std::string> detail;
    if (why) detail = "recipe with PID " + pid_text + " failed in " + mode + " mode: " + *why;
    event = SystemLogEvent{SystemLogEventType::RecipeFailed, std::move(detail)};
  }
  // From here on the end is stored. A refusal must return before the run's file is removed and the
  // event pushed, or a second try would report the same end twice.
  if (!recipe.end_run(run, status)) return std::nullopt;
  if (run.child) run_record::ended(*settings, user, pid_of(run));
  if (event) events.push_system_log_event(std::move(*event));
  return status;
}

// Gives up after three refused tries, leaving the end unrecorded. Each try looks afresh, since the
// old view holds the status that was refused.
void record_before_replacing(const AppState& state, const UserId& user, UserRecipe& recipe,
                             handlers::HandlerResponse& events) {
  // A status that changes while the end is decided is taken into a new try.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto view = look_at(recipe);
    if (view.process != Process::Gone || view.run.ended) return;
    if (record(state, user, recipe, view, events)) return;
  }
}

}  // namespace orv_app_lib::state::recipe::run_end
