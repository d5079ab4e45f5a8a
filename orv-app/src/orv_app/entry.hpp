#pragma once
// Process start: the environment file, the self-update relaunch chain and
// the build information.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_util/result.hpp"

namespace orv_app::entry {

// Relaunch flags: "-bu" makes the backup binary, "-up" applies the update.
enum class Arg { BackupUpdate, Update };
std::string_view to_string(Arg a);
orv_util::Result<Arg, std::string> arg_from_str(std::string_view text);

struct Relaunch {
  std::filesystem::path path;
  std::optional<Arg> arg;
  bool operator==(const Relaunch&) const = default;
};

struct BuildInfo {
  std::string version;
  std::string git_version;
};
BuildInfo load_build_info();

// Loads KEY=VALUE lines of the nearest ".env" at or above `dir` into the
// environment; variables already set are kept. A missing file is ignored.
void load_dotenv(const std::filesystem::path& dir);

// The relaunch decision from the arguments (program path included) and the
// update work directory; on a normal start also removes the outdated backup
// binary, creates or migrates the database (a lock another process holds
// waited for while `stopped` says no) and makes the reserved accounts. When
// the start cannot serve: the one line that says why, naming the file, for
// standard error before the process ends with status 1 (see
// `orv_db::create_or_migrate`; "Error creating reserved users: Cannot use
// <file>: <why>" or "Error creating reserved users in the database <path>:
// <error>").
orv_util::Result<std::optional<Relaunch>, std::string> on_launch(const common::system::SystemSettings& settings,
                                                                 const std::vector<std::string>& args,
                                                                 const std::function<bool()>& stopped = {});

// The exclusive lock of the application root: "server.lock" under the
// local folder, opened close-on-exec and held until the process ends. Waits
// up to `wait` while another process holds it (less once `stopped` says
// yes); false then, or when the file cannot be opened (`why` says which).
bool lock_application_root(const common::system::SystemSettings& settings, std::chrono::milliseconds wait,
                           std::string& why, const std::function<bool()>& stopped = {});

// The runs a crashed server left: their processes ended and their ends
// handed to the audit queue. Called once the root's lock is held.
void end_left_over_runs(const common::system::SystemSettings& settings, const orv_app_lib::jobs::QueueHandle& queue);

// Stores the audit events the journal in the local folder keeps from the
// last run (a stop or a crash while the database could not be written), in
// order, then empties it; the line that ends the start when they cannot be
// stored (the file is kept).
orv_util::Status<std::string> store_kept_events(const common::system::SystemSettings& settings);

// Starts `path` (with the flag as its only argument) and ends this process
// with status 0; status 1 and a line on standard error when it cannot start.
[[noreturn]] void restart(const std::filesystem::path& path, std::optional<Arg> arg);

// Marks every open descriptor above standard error close-on-exec.
void close_descriptors_on_exec();

}  // namespace orv_app::entry
