#include "orv_bg/bg/monitor.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs/files.hpp"
#include "common/system/settings/recipe.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_util/log.hpp"

namespace orv_bg::bg::monitor {

namespace fs = std::filesystem;
namespace proc = orv_util::process;
using common::system::settings::recipe::FileInfo;
using common::system::settings::recipe::RecipeFileData;
using orv_app_lib::db::log_event::system::SystemLogEvent;
using orv_app_lib::db::log_event::system::SystemLogEventType;
using orv_types::recipe::RecipeStatus;

namespace {

enum class Liveness { None, Alive, Stopped, Gone };

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = orv_util::log::logger("orv_bg");
  return l;
}

// The recorded process, by its identity: a pid now held by another process
// counts as gone. A child of the server is gone once its exit is stored.
Liveness liveness(const orv_types::recipe::RecipeRun& run) {
  if (!run.pid) return Liveness::None;
  if (!run.process) return Liveness::Gone;
  if (run.child) {
    if (run.exit) return Liveness::Gone;
  }
  const auto info = proc::find_process(*run.process);
  if (!info) return run.child ? Liveness::Alive : Liveness::Gone;
  switch (info->status) {
    case proc::ProcessStatus::Zombie:
    case proc::ProcessStatus::Dead: return run.child ? Liveness::Alive : Liveness::Gone;
    case proc::ProcessStatus::Stopped:
    case proc::ProcessStatus::TracingStop: return Liveness::Stopped;
    default: return Liveness::Alive;
  }
}

bool own_failure(RecipeStatus s) {
  return s == RecipeStatus::Failed || s == RecipeStatus::CompilationError || s == RecipeStatus::CommError;
}

// The end of a run whose process is gone: its status and whether it failed.
RecipeStatus end_status(const orv_types::recipe::RecipeRun& run, const ProcessInformation::Run& record,
                        const std::optional<FileInfo>& std_err) {
  if (run.killed && *run.killed == record) return RecipeStatus::Killed;
  if (run.reported && own_failure(*run.reported)) return *run.reported;
  if (run.child && run.exit && !run.exit->success()) return RecipeStatus::Failed;
  if (std_err && std_err->size > 0) return RecipeStatus::Failed;
  return RecipeStatus::Complete;
}

std::optional<FileInfo> newest_log(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<common::fs::EntryMetadata> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.emplace_back(*it, st);
  }
  auto newest = common::fs::find_newest_file(std::move(entries));
  if (!newest) return std::nullopt;
  return FileInfo::from_path(newest->first.path());
}

ProcessInformation::Run run_of(const orv_types::recipe::RecipeRun& run) {
  if (run.process) return *run.process;
  return {run.pid ? static_cast<std::uint32_t>(*run.pid) : 0u, 0};
}

}  // namespace

orv_util::Status<common::error::Error> monitor_recipe(const orv_app_lib::state::AppState& state,
                                                      ProcessInformation& info,
                                                      orv_app_lib::handlers::HandlerResponse& events) {
  const auto settings = state.settings();
  // Taken into `info` only when the whole pass succeeds, as its events are.
  std::vector<std::pair<UserId, ProcessInformation::Run>> ends;
  for (const auto& [user, user_state] : state.user()) {
    auto recipe = user_state.setup().recipe();
    const auto text_of_user = user.to_string();

    RecipeFileData files;
    files.std_out = FileInfo::from_path(settings->user_recipe_stdout_file(text_of_user));
    files.std_err = FileInfo::from_path(settings->user_recipe_stderr_file(text_of_user));
    files.log = newest_log(settings->user_logs_path(text_of_user));

    const auto run = recipe.run();
    const auto current = run.status;
    auto status = current;
    const auto process = liveness(run);
    const auto record = run_of(run);
    const auto logged = info.logged().find(user);
    const bool recorded = logged != info.logged().end() && logged->second == record;
    if (process == Liveness::Stopped && current == RecipeStatus::Running) status = RecipeStatus::Paused;
    // Each run's end is decided and recorded once; later passes keep it.
    if (process == Liveness::Gone && !recorded) {
      status = end_status(run, record, files.std_err);
      const std::string pid_text = run.pid ? std::to_string(*run.pid) : "?";
      const std::string mode = user.is_lab() ? "lab" : "sim";
      if (status == RecipeStatus::Complete) {
        events.push_system_log_event(SystemLogEvent{SystemLogEventType::RecipeCompleted,
                                                    "recipe with PID " + pid_text + " completed in " + mode + " mode"});
      } else if (status != RecipeStatus::Killed) {
        std::optional<std::string> why;
        if (files.std_err && files.std_err->size > 0) {
          auto text = settings->read_user_recipe_stderr(text_of_user);
          if (!text) log()->error("Error monitor_recipe: {}", text.error().debug());
          else if (*text && !(*text)->empty()) why = std::move(**text);
        }
        if (!why && run.child && run.exit && !run.exit->success()) why = run.exit->text();
        if (!why && run.reported && own_failure(*run.reported)) why = std::string(orv_types::recipe::to_str(*run.reported));
        std::optional<std::string> detail;
        if (why) detail = "recipe with PID " + pid_text + " failed in " + mode + " mode: " + *why;
        events.push_system_log_event(SystemLogEvent{SystemLogEventType::RecipeFailed, std::move(detail)});
      }
      ends.emplace_back(user, record);
    }
    if (!recipe.should_update(status, files)) continue;
    recipe.update_status_and_file_data(status, std::move(files));
  }
  for (auto& [user, run] : ends) info.logged()[user] = run;
  return orv_util::Ok{};
}

}  // namespace orv_bg::bg::monitor
