#pragma once
// The application-update package: chunked upload into build.zip, the package
// check, extraction with progress texts and installation at the next start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/fs/app/update_error.hpp"
#include "common/fs/files.hpp"
#include "common/json/error.hpp"
#include "common/json/record.hpp"
#include "orv_util/result.hpp"

namespace common::fs::app {

// The paths of one application tree that an update touches (the caller takes
// them from the settings' directory layout).
struct UpdatePaths {
  std::filesystem::path app_root;
  std::filesystem::path update_dir;       // <root>/temp/.update
  std::filesystem::path archive;          // build.zip in update_dir
  std::filesystem::path extract_dir;      // extracted in update_dir
  std::filesystem::path bin_path;         // <root>/app.exe
  std::filesystem::path backup_bin_path;  // <root>/app.bkup.exe

  // Written last by a successful extraction: an update is pending only then.
  std::filesystem::path ready_marker() const { return update_dir / "ready"; }
};

// Who may publish updates and for which build.
struct UpdateTrust {
  std::string triple;                         // the running program's target triple
  std::optional<std::string> public_key_hex;  // Ed25519 raw public key, 64 hex digits

  // The running triple and the key of the environment variable UPDATE_PUBLIC_KEY.
  static UpdateTrust from_environment();
};

// Target triple of this build, e.g. "x86_64-unknown-linux-gnu".
std::string_view running_target_triple();

// Progress of one update.
struct AppUpdateStatus {
  std::vector<std::string> messages;
  float pct_done = 0.0f;
  std::optional<AppUpdateError> error;

  bool operator==(const AppUpdateStatus&) const = default;
};

// Deletes the update directory with its contents and creates it again empty.
orv_util::Status<error::Error> clear_and_create_upload_app_path(const UpdatePaths& paths);

// build.zip opened for appending (created when missing; the directory is not).
orv_util::Result<BufferedWriter, error::Error> append_to_app_update_archive(const UpdatePaths& paths);

// True when an extracted update waits to be installed.
bool is_update_pending(const UpdatePaths& paths);

// Checks build.zip (comment, signature, target) and extracts it into the
// extraction directory, recording progress in `status` when given.
orv_util::Status<AppUpdateError> extract_application_update(const UpdatePaths& paths, AppUpdateStatus* status,
                                                            const UpdateTrust& trust);

// Installs a pending update: the static tree and the new main binary, then
// removes the update directory. Run by the backup binary. On a failure before
// the new binary is in place the backup is moved back under the main name, and
// the update is no longer pending, so the next start is a normal one.
orv_util::Status<AppUpdateError> apply_application_update(const UpdatePaths& paths, AppUpdateStatus* status);

// Replaces `to`/static by the `from`/static tree.
orv_util::Status<error::Error> copy_allowed_update_resources(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

}  // namespace common::fs::app

template <>
struct common::json::Record<common::fs::app::AppUpdateStatus> {
  using S = common::fs::app::AppUpdateStatus;
  static constexpr std::string_view name = "AppUpdateStatus";
  static constexpr auto fields = std::make_tuple(
      field("messages", &S::messages), field("pct_done", &S::pct_done).widened(), field("error", &S::error).required());
};

template <>
struct common::json::Codec<common::fs::app::AppUpdateError> {
  static orv_util::Result<common::fs::app::AppUpdateError, common::json::Error> read(const common::json::Json& v);
  static common::json::Json write(common::fs::app::AppUpdateError e);
};
