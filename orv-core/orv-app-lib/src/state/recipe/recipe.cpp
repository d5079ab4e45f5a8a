#include "orv_app_lib/state/recipe.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/system/settings/recipe.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/recipe/csv.hpp"
#include "orv_app_lib/state/recipe/run_end.hpp"
#include "orv_app_lib/state/recipe/run_record.hpp"
#include "orv_util/process.hpp"

namespace orv_app_lib::state::recipe {
namespace {

using db::log_event::user::UserLogEvent;
using db::log_event::user::UserLogEventType;
using orv_types::recipe::ExitStatus;
using orv_types::recipe::ProcessControlResult;
using orv_types::recipe::UserRecipe;

orv_util::command::SystemRunner& system_runner() {
  static orv_util::command::SystemRunner runner;
  return runner;
}

// The audit user id of an account User(n): n cut to 32 bits.
std::optional<std::int32_t> audit_user(const std::optional<UserId>& app_user_id) {
  if (!app_user_id || app_user_id->is_lab()) return std::nullopt;
  return static_cast<std::int32_t>(app_user_id->number());
}

void push(HandlerResponse& response, std::int32_t user, UserLogEventType kind, std::string detail) {
  response.push_user_log_event(UserLogEvent{user, kind, std::move(detail)});
}

// "<event text> in <mode> mode with PID <pid>".
std::string with_pid(UserLogEventType kind, const UserId& user_id, std::uint64_t pid) {
  return std::string(db::log_event::user::to_string(kind)) + " in " + std::string(mode_text(user_id)) +
         " mode with PID " + std::to_string(pid);
}

// The audit event of a process-control call that signalled a live process.
HandlerResponse controlled(const ProcessControlResult& r, UserLogEventType kind,
                           const std::optional<UserId>& app_user_id, const UserId& user_id, std::string suffix = {}) {
  HandlerResponse response;
  const auto account = audit_user(app_user_id);
  if (r.ok && r.pid && account) push(response, *account, kind, with_pid(kind, user_id, *r.pid) + suffix);
  return response;
}

// Kills the slot's run (its whole group for a run the server started) and
// waits a short while for its process to end, so the slot's next process
// never runs beside it.
ProcessControlResult end_by_kill(UserRecipe& recipe) {
  const auto leader = recipe.get_process();
  const auto r = recipe.kill_recipe();
  if (r.ok && leader) (void)orv_util::process::wait_ended(*leader, std::chrono::seconds(1));
  return r;
}

// The end of a run the server started, on its waiter's thread while the
// leader is a zombie: the exit is stored for the run, then the whole group
// is killed before the leader is reaped, so the group id is still the run's.
void on_child_end(UserRecipe& recipe, const orv_util::process::ProcessRecord& run, const ExitStatus& exit) {
  recipe.set_exit(run, exit);
  (void)orv_util::process::kill_group(run.pid);
}

// The start of a run the server starts: the process and the slot's new run
// in one step (the caller holds the slot's turn), then its waiter. The
// launch's gate has seen the pid before the program ran.
orv_util::command::SpawnResult start_child_run(UserRecipe& recipe, const orv_util::command::Launch& launch,
                                               RecipeStatus status, orv_util::command::CommandRunner& runner) {
  auto pid = runner.spawn(launch);
  if (!pid) return pid;
  // Recorded while the child cannot yet have been reaped, so the record
  // names this very process. The recipe itself waits for "run" when told to.
  recipe.start_run(static_cast<std::uint64_t>(*pid), status, true);
  const auto run = recipe.run().process;
  orv_util::command::reap_in_background(*pid, [recipe, run](const orv_util::command::Output& out) mutable {
    if (run) on_child_end(recipe, *run, ExitStatus{out.exit_code, out.signal});
  });
  return pid;
}

}  // namespace

RunTurn::RunTurn(const AppState& state, const UserId& user_id, HandlerResponse& events)
    : recipe_(state.setup(user_id).recipe()), lock_(recipe_.take_turn()), stopping_(state.stopping()) {
  // A run whose process has just ended is decided now, not at the monitor's
  // next pass. Once a stop has begun nothing is recorded: a refusal carries
  // no events.
  if (!stopping_) run_end::record_before_replacing(state, user_id, recipe_, events);
}

bool RunTurn::busy() const { return recipe_.is_busy(); }

std::string_view mode_text(const UserId& user_id) { return user_id.is_lab() ? "lab" : "sim"; }

void set_recipe_code(const AppState& state, const UserId& user_id, std::optional<std::string> code) {
  auto recipe = state.setup(user_id).recipe();
  if (code)
    recipe.set_code(std::move(*code));
  else
    recipe.clear_code();
}

void set_recipe_name(const AppState& state, const UserId& user_id, std::optional<std::string> name) {
  auto recipe = state.setup(user_id).recipe();
  if (name)
    recipe.set_name(std::move(*name));
  else
    recipe.clear_name();
}

void set_recipe_pid(const AppState& state, const UserId& user_id, std::uint64_t pid) {
  state.setup(user_id).recipe().assign_pid(pid);
}

HandlerResponse kill_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id) {
  const auto setup = state.setup(user_id);
  auto recipe = setup.recipe();
  const auto turn = recipe.take_turn();
  const auto r = end_by_kill(recipe);
  HandlerResponse response = controlled(r, UserLogEventType::KilledRecipe, app_user_id, user_id);
  setup.reset_recipe();
  return response;
}

HandlerResponse pause_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id) {
  const auto r = state.setup(user_id).recipe().pause_recipe();
  return controlled(r, UserLogEventType::PausedRecipe, app_user_id, user_id);
}

HandlerResponse estop_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id) {
  const auto r = state.setup(user_id).recipe().estop_recipe();
  return controlled(r, UserLogEventType::EstoppedRecipe, app_user_id, user_id);
}

HandlerResponse resume_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id,
                              std::optional<RecipeStatus> previous_status) {
  const auto r = state.setup(user_id).recipe().resume_recipe();
  std::string suffix;
  if (previous_status) {
    suffix = " from the " + std::string(orv_types::recipe::to_str(*previous_status)) + " state";
  }
  return controlled(r, UserLogEventType::ResumedRecipe, app_user_id, user_id, std::move(suffix));
}

HandlerResult queue_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id,
                           std::optional<std::string> code, Replace replace, HandlerResponse* kept) {
  return queue_recipe(state, app_user_id, user_id, std::move(code), system_runner(), replace, kept);
}

HandlerResult queue_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id,
                           std::optional<std::string> code, orv_util::command::CommandRunner& runner, Replace replace,
                           HandlerResponse* kept) {
  const auto setup = state.setup(user_id);
  HandlerResponse response;
  RunTurn turn(state, user_id, response);
  // A refusal still hands over the events of what was done before it.
  auto refuse = [&](error::Error e) -> HandlerResult {
    if (kept)
      for (auto& event : response.log_events) kept->log_events.push_back(std::move(event));
    return orv_util::err(std::move(e));
  };
  // From the moment a stop begins no process starts.
  if (turn.stopping() || (replace == Replace::WhenIdle && turn.busy()))
    return refuse(error::Error(error::ResponseError::RecipeIsActive));
  auto& recipe = turn.recipe();
  const auto settings = state.settings();
  const std::string user = user_id.to_string();
  const auto next = code ? code : recipe.get_code();

  // What the new run needs is made ready while the slot's last run still
  // runs, its output kept: a refusal here leaves that run as it was.
  std::optional<orv_util::command::Launch> cmd;
  std::optional<common::system::settings::recipe::OutputFiles> files;
  std::optional<run_record::Reservation> room;
  if (next) {
    auto built = settings->to_queue_python_recipe_cmd(user, *next);
    if (!built) return refuse(error::to_error(built.error()));
    auto opened = settings->user_recipe_stdout_stderr(user);
    if (!opened) return refuse(error::to_error(opened.error()));
    auto reserved = run_record::reserve(*settings, user_id);
    if (!reserved) return refuse(error::Error::generic(std::move(reserved).error()));
    cmd = std::move(*built);
    files = std::move(*opened);
    room.emplace(std::move(*reserved));
  }

  const auto killed = end_by_kill(recipe);
  for (auto& e : controlled(killed, UserLogEventType::KilledRecipe, app_user_id, user_id).log_events)
    response.log_events.push_back(std::move(e));
  setup.reset_recipe();
  if (code) recipe.set_code(std::move(*code));
  const std::string name = recipe.get_name().value_or("unknown");
  const auto account = audit_user(app_user_id);
  const std::string mode(mode_text(user_id));
  if (account) {
    push(response, *account, UserLogEventType::QueuedRecipe, "queued recipe '" + name + "' in " + mode + " mode");
  }
  if (!next) return response;

  files->start();
  cmd->out = files->stdout_file.get();
  cmd->err = files->stderr_file.get();
  // The recipe and everything it starts form one group, ended together and
  // with the server.
  cmd->own_group = true;
  cmd->ends_with_server = true;
  const bool pause = settings->settings.recipe.pause_on_queue.value_or(true);
  // The run's record is written before its program runs: a run the next
  // start could not end never starts.
  std::optional<std::string> unrecorded;
  std::optional<std::uint32_t> recorded;
  cmd->before_exec = [&](pid_t child) {
    auto process = orv_util::process::record_process(static_cast<std::uint32_t>(child));
    if (!process) {
      unrecorded = "Error writing the run record of " + user_id.debug() + ": the process cannot be read";
      return ESRCH;
    }
    if (auto written = room->complete(*process); !written) {
      unrecorded = std::move(written).error();
      return EIO;
    }
    recorded = static_cast<std::uint32_t>(child);
    return 0;
  };
  auto pid = start_child_run(recipe, *cmd, pause ? RecipeStatus::Queued : RecipeStatus::Running, runner);
  if (!pid) {
    if (recorded) run_record::ended(*settings, user_id, *recorded);
    if (unrecorded) return refuse(error::Error::generic(*unrecorded));
    return refuse(error::Error::io(std::error_code(pid.error().os_errno, std::system_category())));
  }
  files->stdout_file.reset();
  files->stderr_file.reset();
  if (account) {
    push(response, *account, UserLogEventType::StartedRecipe,
         "started recipe from queued state in " + mode + " mode with PID " + std::to_string(*pid));
  }
  return response;
}

HandlerResponse take_over(const AppState& state, const UserId& user_id, std::uint64_t pid) {
  const auto setup = state.setup(user_id);
  HandlerResponse response;
  {
    RunTurn turn(state, user_id, response);
    auto& recipe = turn.recipe();
    const auto stored = recipe.get_pid();
    if (stored && *stored == pid) {
      recipe.assign_pid(pid);
    } else {
      // The old run stopped (unless the settings say otherwise) and recorded
      // before the new process becomes the slot's run, running at once.
      if (state.settings()->settings.recipe.force_kill_on_queue.value_or(true)) {
        const auto killed = end_by_kill(recipe);
        // Recorded for the slot's own account; the lab has none.
        const auto account = audit_user(user_id);
        if (killed.ok && killed.pid && account) {
          push(response, *account, UserLogEventType::KilledRecipe,
               with_pid(UserLogEventType::KilledRecipe, user_id, *killed.pid));
        }
      }
      run_end::record_before_replacing(state, user_id, recipe, response);
      recipe.start_run(pid, RecipeStatus::Running, false);
    }
  }
  setup.reset_recipe();
  return response;
}

void stop_run(const AppState& state, const UserId& user_id) {
  auto recipe = state.setup(user_id).recipe();
  const auto turn = recipe.take_turn();
  // No wait: once stopping, no process starts after it.
  (void)recipe.kill_recipe();
}

std::unordered_map<std::uint32_t, UserId> run_groups(const AppState& state) {
  std::unordered_map<std::uint32_t, UserId> out;
  for (const auto& [user, user_state] : state.user()) {
    const auto run = user_state.setup().recipe().run();
    if (run.child && run.process && !run.exit) out.emplace(run.process->pid, user);
  }
  return out;
}

orv_util::Status<error::Error> set_recipe_csv_input(const AppState& state, const UserId& user_id,
                                                    std::string_view bytes) {
  auto table = std::make_shared<const orv_types::recipe::CsvTable>(ORV_TRY(csv::parse_csv_bytes(bytes)));
  auto recipe = state.setup(user_id).recipe();
  const auto input = recipe.get_input();
  const bool resume = input && input->pause_recipe.value_or(false);
  recipe.set_input_value(orv_types::recipe::InputValue(std::move(table)));
  if (resume) recipe.resume_recipe();
  return orv_util::Ok{};
}

}  // namespace orv_app_lib::state::recipe
