#include "orv_bg/bg/monitor.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs/files.hpp"
#include "common/system/settings/recipe.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/db/log_event.hpp"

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

// The recorded process, by its identity: a pid now held by another process
// counts as gone.
Liveness liveness(const orv_types::recipe::UserRecipe& recipe) {
  if (!recipe.get_pid()) return Liveness::None;
  const auto identity = recipe.get_process();
  if (!identity) return Liveness::Gone;
  const auto info = proc::find_process(*identity);
  if (!info) return Liveness::Gone;
  switch (info->status) {
    case proc::ProcessStatus::Zombie:
    case proc::ProcessStatus::Dead: return Liveness::Gone;
    case proc::ProcessStatus::Stopped:
    case proc::ProcessStatus::TracingStop: return Liveness::Stopped;
    default: return Liveness::Alive;
  }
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

ProcessInformation::Run run_of(const orv_types::recipe::UserRecipe& recipe) {
  if (auto identity = recipe.get_process()) return *identity;
  const auto pid = recipe.get_pid();
  return {pid ? static_cast<std::uint32_t>(*pid) : 0u, 0};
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
    const auto text = user.to_string();

    RecipeFileData files;
    files.std_out = FileInfo::from_path(settings->user_recipe_stdout_file(text));
    files.std_err = FileInfo::from_path(settings->user_recipe_stderr_file(text));
    files.log = newest_log(settings->user_logs_path(text));

    const auto current = recipe.get_status();
    auto status = current;
    const auto process = liveness(recipe);
    switch (process) {
      case Liveness::None:
      case Liveness::Alive: break;
      case Liveness::Stopped:
        if (current == RecipeStatus::Running) status = RecipeStatus::Paused;
        break;
      case Liveness::Gone:
        if (files.std_err && files.std_err->size > 0)
          status = RecipeStatus::Failed;
        else if (current != RecipeStatus::Killed)
          status = RecipeStatus::Complete;
        break;
    }

    // A run's end is logged once, whether this pass or the process itself
    // set the final status.
    const bool ended = process == Liveness::Gone && (status == RecipeStatus::Failed || status == RecipeStatus::Complete);
    const auto run = run_of(recipe);
    const auto logged = info.logged().find(user);
    if (ended && (logged == info.logged().end() || logged->second != run)) {
      const auto pid = recipe.get_pid();
      const std::string pid_text = pid ? std::to_string(*pid) : "?";
      const std::string mode = user.is_lab() ? "lab" : "sim";
      if (status == RecipeStatus::Failed) {
        auto stderr_text = settings->read_user_recipe_stderr(text);
        if (!stderr_text) return orv_util::err(std::move(stderr_text).error());
        std::optional<std::string> detail;
        if (*stderr_text) detail = "recipe with PID " + pid_text + " failed in " + mode + " mode: " + **stderr_text;
        events.push_system_log_event(SystemLogEvent{SystemLogEventType::RecipeFailed, std::move(detail)});
      } else {
        events.push_system_log_event(SystemLogEvent{SystemLogEventType::RecipeCompleted,
                                                    "recipe with PID " + pid_text + " completed in " + mode + " mode"});
      }
      ends.emplace_back(user, run);
    }
    if (!recipe.should_update(status, files)) continue;
    recipe.update_status_and_file_data(status, std::move(files));
  }
  for (auto& [user, run] : ends) info.logged()[user] = run;
  return orv_util::Ok{};
}

}  // namespace orv_bg::bg::monitor
