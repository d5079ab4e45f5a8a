#pragma once
// Prepared downloads: a registry of one-time links, and the builder that
// answers a followed link with a JSON file, a ZIP archive, a recipe log or
// the log events as CSV.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/user.hpp"
#include "orv_app_lib/system/status.hpp"
#include "orv_app_lib/web/models.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_entity/db.hpp"

namespace common::system {
struct SystemSettings;
}

namespace orv_app_lib::state::app {

using system::status::DownloadData;
using web::users::models::DownloadUsersModelsRequestQuery;
using web::users::models::UserModel;

// Links are taken once; one never followed is dropped after `lifetime`.
class DownloadRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kLifetime{5};

  explicit DownloadRegistry(Clock::duration lifetime = kLifetime) : lifetime_(lifetime) {}

  // Stores the query's lists under its UUID (replacing an entry); nothing
  // without a UUID.
  void save_download_data(UserModel kind, const DownloadUsersModelsRequestQuery& query);
  // Removes and returns the entry.
  std::optional<DownloadData> get_download_data(const std::string& uuid);
  std::size_t size() const;

 private:
  struct Entry {
    DownloadData data;
    Clock::time_point expires;
  };
  void prune(Clock::time_point now);
  Clock::duration lifetime_;
  mutable std::mutex m_;
  std::map<std::string, Entry> entries_;
};

// Who follows the link: records are served when public, owned, or to an
// administrator.
struct Viewer {
  std::int32_t id = 0;
  bool is_admin = false;
};

// The file name as it may stand in a header or an archive: no control
// characters, quotes, path separators or "..".
std::string sanitize_file_name(std::string_view name);

// Builds the download for a followed link (the entry is taken first).
web::HandlerResult download_models(const DownloadUsersModelsRequestQuery& query,
                                   const orv_entity::DatabaseConnection& db, const web::Request& req,
                                   DownloadRegistry& registry, const common::system::SystemSettings& settings,
                                   UserModel kind, const common::types::user::UserId& user, const Viewer& viewer);

}  // namespace orv_app_lib::state::app
