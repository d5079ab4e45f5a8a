/*
 * Walks the users in the state and brings each one's recipe record in line with its files on disk
 * and with the state of its process. The stored status is the starting point and a look at the
 * process may move it to paused, back to running or to an ended status. The record is written just
 * when status or files call for it. Audit events of a run's end are collected in `events` for the
 * caller to queue.
 */
#include "orv_bg/bg/monitor.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs/files.hpp"
#include "common/system/settings/recipe.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/state/recipe/run_end.hpp"

namespace orv_bg::bg::monitor {

namespace fs = std::filesystem;
namespace run_end = orv_app_lib::state::recipe::run_end;
using common::system::settings::recipe::FileInfo;
using common::system::settings::recipe::RecipeFileData;
using orv_types::recipe::RecipeStatus;

namespace {

// A directory that cannot be opened yields no log rather than an error. An entry that vanishes
// between the listing and stat() is skipped, as is anything but a regular file; stat() follows
// links, so a link to a regular file counts.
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

}  // namespace

orv_util::Status<common::error::Error> monitor_recipe(const orv_app_lib::state::AppState& state,
                                                      ProcessInformation& /*held*/,
                                                      orv_app_lib::handlers::HandlerResponse& events) {
  const auto settings = state.settings();
  for (const auto& [user, user_state] : state.user()) {
    auto recipe = user_state.setup().recipe();
    const auto text_of_user = user.to_string();

    RecipeFileData files;
    files.std_out = FileInfo::from_path(settings->user_recipe_stdout_file(text_of_user));
    files.std_err = FileInfo::from_path(settings->user_recipe_stderr_file(text_of_user));
    files.log = newest_log(settings->user_logs_path(text_of_user));

    const auto view = run_end::look_at(recipe);
    const auto& run = view.run;
    // When no case below matches, the stored status stays, yet a change in the files can still
    // lead to an update.
    auto status = run.status;
    if (view.process == run_end::Process::Stopped && status == RecipeStatus::Running) {
      status = RecipeStatus::Paused;
    } else if (view.process == run_end::Process::Alive && status == RecipeStatus::Paused && run.paused_by_monitor) {
      // Resumed from outside: only a pause the monitor itself saw is lifted.
      status = RecipeStatus::Running;
    } else if (view.process == run_end::Process::Gone && !run.ended) {
      // Each run's end is decided and recorded once; later passes keep it.
      if (auto end = run_end::record(state, user, recipe, view, events)) status = *end;
    }
    if (!recipe.should_update(status, files)) continue;
    recipe.monitor_update(run, status, std::move(files));
  }
  return orv_util::Ok{};
}

}  // namespace orv_bg::bg::monitor
