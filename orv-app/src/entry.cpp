/*
 * Takes the process from launch to the point where it can serve, and replaces it with a new one
 * when an update or restart calls for that. An update passes through several processes: a plain
 * start that finds one pending asks for a relaunch with `-bu`, that process copies itself to the
 * backup path and asks for `-up`, and the backup applies the update and asks for the main binary
 * without a flag. `on_launch` returns each such step in the form `restart` takes. Only a start
 * with no next step goes on to the database and the reserved accounts. Successive processes share
 * the application root, whose lock file keeps two from holding it at once.
 */
#include "orv_app/entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/fs/app/update.hpp"
#include "common/fs/files.hpp"
#include "common/system/command.hpp"
#include "common/system/power.hpp"
#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/state/recipe/run_record.hpp"
#include "orv_app_lib/system/update.hpp"
#include "orv_entity/db.hpp"
#include "orv_db/bootstrap.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib");

namespace orv_app::entry {

namespace fs = std::filesystem;

namespace {

// Strips a carriage return only at the end, so a line from a CRLF file reads like any other: "
// A=1\r" becomes "A=1".
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

bool has_arg(const std::vector<std::string>& args, Arg a) {
  return std::find(args.begin(), args.end(), to_string(a)) != args.end();
}

}  // namespace

// These spellings must match `arg_from_str`: `has_arg` searches the command line for them and
// `restart` passes them on. A further Arg value would come out as "-up" until it gets its own
// case.
std::string_view to_string(Arg a) { return a == Arg::BackupUpdate ? "-bu" : "-up"; }

orv_util::Result<Arg, std::string> arg_from_str(std::string_view text) {
  if (text == "-bu") return Arg::BackupUpdate;
  if (text == "-up") return Arg::Update;
  return orv_util::err("unknown argument: " + std::string(text));
}

BuildInfo load_build_info() { return BuildInfo{"0.1.0", "v0.0.8"}; }

// Walks from `dir` up to the root and reads only the nearest .env, even if that one sets nothing.
// It changes the process environment, so call it before other threads read it.
void load_dotenv(const fs::path& dir) {
  std::error_code ec;
  // Made absolute because a relative path such as "conf" runs out of parents before it reaches the
  // real ones.
  fs::path at = fs::absolute(dir, ec);
  if (ec) return;
  for (;;) {
    const fs::path file = at / ".env";
    if (fs::is_regular_file(file, ec)) {
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        std::string_view l = line;
        auto t = trim(l);
        if (t.empty() || t.front() == '#') continue;
        std::string_view v = t;
        if (v.rfind("export ", 0) == 0) v.remove_prefix(7);
        // Splits at the first '=', so `URL=a=b` gives the key `URL` and the value `a=b`.
        auto eq = v.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = trim(v.substr(0, eq));
        std::string value = trim(v.substr(eq + 1));
        // Removes one matching pair of quotes; the size check leaves a lone quote character as it
        // is. Escapes and trailing comments stay part of the value.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
          value = value.substr(1, value.size() - 2);
        // A variable that is already set wins, even when it is empty. For a key listed twice in
        // the file, the first line therefore counts.
        if (key.empty() || std::getenv(key.c_str())) continue;
        // Only variables that really came from the file are noted.
        if (::setenv(key.c_str(), value.c_str(), 0) == 0) common::system::command::note_file_variable(key);
      }
      return;
    }
    // The parent of "/" is "/" itself, which ends the walk.
    if (!at.has_parent_path() || at.parent_path() == at) return;
    at = at.parent_path();
  }
}

namespace {

// Returns the process to start next, or nothing when this one should go on to serve. A failed step
// also gives nothing: it is logged and the start continues.
std::optional<Relaunch> relaunch_step(const common::system::SystemSettings& settings,
                                      const std::vector<std::string>& args) {
  std::error_code ec;
  // Either flag means an update is already under way. Without that check, a package still pending
  // would send every process back to the backup step.
  const bool bu = has_arg(args, Arg::BackupUpdate);
  const bool up = has_arg(args, Arg::Update);
  // Only a finished extraction counts; a half-uploaded package does not.
  if (common::fs::app::is_update_pending(orv_app_lib::system::update::update_paths(settings)) && !bu && !up) {
    ORV_LOG->info("Relaunching to begin backup binary...");
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      ORV_LOG->error("Error determining current exe during relaunch: {}", ec.message());
      return std::nullopt;
    }
    return Relaunch{exe, Arg::BackupUpdate};
  }
  if (bu) {
    ORV_LOG->info("Making a backup binary to perform application update...");
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // A failed readlink is folded into `made`, so both failures share the branch below and no copy
    // is tried from an empty path.
    auto made = ec ? orv_util::Status<common::error::Error>(orv_util::err(common::error::Error::io_other(ec.message())))
                   : common::system::power::make_backup_binary(exe, settings.backup_bin_path());
    if (!made) {
      ORV_LOG->error("Error making backup binary: {}", made.error().text());
      return std::nullopt;
    }
    ORV_LOG->info("Relaunching from backup binary...");
    return Relaunch{settings.backup_bin_path(), Arg::Update};
  }
  if (up) {
    ORV_LOG->info("Applying application update...");
    common::fs::app::AppUpdateStatus status;
    auto applied = common::fs::app::apply_application_update(orv_app_lib::system::update::update_paths(settings),
                                                             &status);
    if (!applied) {
      ORV_LOG->error("Error applying application update: {}", common::fs::app::to_string(applied.error()));
      return std::nullopt;
    }
    ORV_LOG->info("Relaunching from main binary...");
    // Without an argument, the next process is a plain start.
    return Relaunch{settings.bin_path(), std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

// Has three outcomes: an error when the start cannot serve, a Relaunch to carry out, or an empty
// optional to go on.
orv_util::Result<std::optional<Relaunch>, std::string> on_launch(const common::system::SystemSettings& settings,
                                                                 const std::vector<std::string>& args,
                                                                 const std::function<bool()>& stopped) {
  // Returns before the cleanup below, which would otherwise delete the backup binary that the next
  // process is to run from.
  if (auto next = relaunch_step(settings, args)) return next;
  // Every start that goes on to serve, also after a failed step.
  ORV_LOG->info("Maybe deleting outdated backup binary...");
  if (auto d = common::fs::delete_file(settings.backup_bin_path()); !d)
    ORV_LOG->error("Error deleting outdated backup binary: {}", d.error().message());
  orv_db::BootstrapOptions options;
  options.stop = stopped;
  // The tables must exist before the accounts are created in them; a failure here ends the start.
  ORV_TRY(orv_db::create_or_migrate(settings.database_path(), options));
  // The accounts a front end signs in with, before anything serves.
  const std::string shown = settings.database_path().string();
  auto db = orv_entity::DatabaseConnection::connect(shown, 1);
  if (!db) return orv_util::err("Unable to connect to database! " + shown + ": " + db.error().text);
  auto made = orv_app_lib::db::user::maybe_create_reserved_users(
      *db, settings.local_root() / orv_app_lib::db::user::kReservedPasswordFile);
  db->close();
  if (!made) {
    if (made.error().kind == orv_entity::DbErr::Kind::Custom)
      return orv_util::err("Error creating reserved users: " + made.error().text);
    return orv_util::err("Error creating reserved users in the database " + shown + ": " + made.error().debug());
  }
  return std::optional<Relaunch>();
}

// On true the lock is held until the process ends; on false `why` holds the reason. The descriptor
// is not handed back, so a caller cannot release the lock early.
bool lock_application_root(const common::system::SystemSettings& settings, std::chrono::milliseconds wait,
                           std::string& why, const std::function<bool()>& stopped) {
  const fs::path path = settings.local_root() / "server.lock";
  if (auto made = common::fs::create_private_dir(settings.local_root()); !made) {
    why = "Cannot create " + settings.local_root().string() + ": " + made.error().message();
    return false;
  }
  // Close-on-exec matters here: a flock belongs to the open file, so a child inheriting the
  // descriptor would keep the lock after this process is gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // On a read-only root the lock is taken all the same: the database then
  // says why the start cannot serve.
  if (fd < 0 && errno == EROFS) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    why = "Cannot open " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  // A relaunched generation cannot tell its predecessor, which is about to
  // exit, from another server: both are waited for.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Tries before it looks at the clock, so a `wait` of zero still makes one attempt. With 120 ms
  // the attempts fall at about 0, 50, 100 and 150 ms.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // the descriptor stays open
    if (errno != EWOULDBLOCK && errno != EINTR) {
      why = "Cannot lock " + path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline || (stopped && stopped())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  why = "Another server is running on this application root: " + settings.app_root().string();
  return false;
}

// The runs are ended first; the events this yields are then recorded through `queue`.
void end_left_over_runs(const common::system::SystemSettings& settings, const orv_app_lib::jobs::QueueHandle& queue) {
  auto events = orv_app_lib::state::recipe::run_record::end_left_over(settings);
  events.record_log_events(queue, "end_left_over_runs");
}

// Opens a connection of its own for the journal under the local root and closes it whether or not
// storing succeeded.
orv_util::Status<std::string> store_kept_events(const common::system::SystemSettings& settings) {
  auto db = orv_entity::DatabaseConnection::connect(settings.database_url(), 1);
  if (!db) return orv_util::err("Unable to connect to database! " + db.error().debug());
  auto stored = orv_app_lib::jobs::store_journal(settings.local_root() / orv_app_lib::jobs::kJournalFile,
                                                 orv_app_lib::jobs::configure(orv_app_lib::jobs::WorkerConfig{}),
                                                 orv_app_lib::jobs::JobState::make("start", *db));
  db->close();
  return stored;
}

// Leaves 0 to 2 open for the new process. If /proc/self/fd cannot be listed, nothing is marked.
void close_descriptors_on_exec() {
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    if (fd > 2) fds.push_back(fd);
  }
  // Marked in a second pass, once the iterator is gone. Its own descriptor may be in the list, but
  // is closed by now, so F_GETFD fails and it is skipped.
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Does not return: the process ends with 0 once the new one is started, or with 1 if that fails.
void restart(const fs::path& path, std::optional<Arg> arg) {
  close_descriptors_on_exec();
  orv_util::command::Launch launch;
  launch.argv = {path.string()};
  if (arg) launch.argv.emplace_back(to_string(*arg));
  // `_Exit` runs no destructors or exit handlers, so the log and the C streams are flushed by
  // hand.
  spdlog::default_logger()->flush();
  // The new process runs on after this one ends; nothing waits for it here.
  auto pid = orv_util::command::SystemRunner().spawn(launch);
  if (!pid) {
    std::fprintf(stderr, "Failed to restart application: %s\n", pid.error().text().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace orv_app::entry
