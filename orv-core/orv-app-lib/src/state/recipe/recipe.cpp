#include "orv_app_lib/state/recipe.hpp"

#include <system_error>
#include <utility>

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
using orv_types::recipe::ProcessControlResult;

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

}  // namespace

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
  const auto r = setup.recipe().kill_recipe();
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
                           std::optional<std::string> code) {
  return queue_recipe(state, app_user_id, user_id, std::move(code), system_runner());
}

HandlerResult queue_recipe(const AppState& state, const std::optional<UserId>& app_user_id, const UserId& user_id,
                           std::optional<std::string> code, orv_util::command::CommandRunner& runner) {
  HandlerResponse response = kill_recipe(state, app_user_id, user_id);
  auto recipe = state.setup(user_id).recipe();
  // The old run's end goes before the new run's events.
  run_end::record_before_replacing(state, user_id, recipe, response);
  if (code) recipe.set_code(std::move(*code));
  const std::string name = recipe.get_name().value_or("unknown");
  const auto account = audit_user(app_user_id);
  const std::string mode(mode_text(user_id));
  if (account) {
    push(response, *account, UserLogEventType::QueuedRecipe, "queued recipe '" + name + "' in " + mode + " mode");
  }
  const auto stored = recipe.get_code();
  if (!stored) return response;

  const auto settings = state.settings();
  const std::string user = user_id.to_string();
  auto cmd = settings->to_queue_python_recipe_cmd(user, *stored);
  if (!cmd) return orv_util::err(error::to_error(cmd.error()));
  auto files = settings->user_recipe_stdout_stderr(user);
  if (!files) return orv_util::err(error::to_error(files.error()));
  cmd->out = files->stdout_file.get();
  cmd->err = files->stderr_file.get();
  cmd->own_group = true;
  cmd->ends_with_server = true;
  auto pid = runner.spawn(*cmd);
  if (!pid) return orv_util::err(error::Error::io(std::error_code(pid.error().os_errno, std::system_category())));
  files->stdout_file.reset();
  files->stderr_file.reset();
  // Unreaped, the pid is still this child's; its record goes down before the
  // run is reported started.
  if (auto process = orv_util::process::record_process(static_cast<std::uint32_t>(*pid)))
    run_record::started(*settings, user_id, *process);

  // Recorded while the child cannot yet have been reaped, so the record
  // names this very process. The recipe itself waits for "run" when told to.
  const bool pause = settings->settings.recipe.pause_on_queue.value_or(true);
  recipe.start_run(static_cast<std::uint64_t>(*pid), pause ? RecipeStatus::Queued : RecipeStatus::Running, true);
  if (account) {
    push(response, *account, UserLogEventType::StartedRecipe,
         "started recipe from queued state in " + mode + " mode with PID " + std::to_string(*pid));
  }
  const auto run = recipe.run().process;
  orv_util::command::reap_in_background(*pid, [recipe, run](const orv_util::command::Output& out) mutable {
    if (run) recipe.set_exit(*run, {out.exit_code, out.signal});
  });
  return response;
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
