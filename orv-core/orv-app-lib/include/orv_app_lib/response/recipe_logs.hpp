#pragma once
// A user's recipe log files: the paged list, one file's text, several files
// for a download and their deletion. Every client path is confined to the
// user's recipe log folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/user.hpp"
#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_util/result.hpp"

namespace common::system {
struct SystemSettings;
}

namespace orv_app_lib::response::recipe_logs {

using common::types::user::UserId;
using error::Error;

// "name" for exactly "name", else "timestamp".
std::string_view extract_recipe_logs_sort_key(const std::optional<std::string>& sort_key);

// `path` relative to the logs folder (the parent of the user's folder `dir`)
// when it lies, lexically, below `dir`; 5 otherwise. Nothing is resolved.
orv_util::Result<std::filesystem::path, Error> confine_recipe_log_path(const std::filesystem::path& dir,
                                                                       std::string_view path);

// The list reply: {"recipe_logs": [...], paging block}. A user without a
// folder has no files.
web::HandlerResult get_user_log_files(const UserId& user, const std::optional<db::PaginationRequestQuery>& query,
                                      const web::Request& req, const common::system::SystemSettings& settings);

// The one-file reply for the query's "path": {"content", "filename"}.
web::HandlerResult get_user_recipe_log(const web::Request& req, const UserId& user,
                                       const common::system::SystemSettings& settings);

// (content, file name) per path, in order; every path is checked first.
orv_util::Result<std::vector<std::pair<std::string, std::string>>, Error> get_recipe_logs_by_paths(
    const std::vector<std::string>& paths, const UserId& user, const common::system::SystemSettings& settings);

// Deletes the files in order after checking every path; the paths as given.
orv_util::Result<std::vector<std::string>, Error> delete_user_recipe_logs(
    const std::vector<std::string>& paths, const UserId& user, const common::system::SystemSettings& settings);

}  // namespace orv_app_lib::response::recipe_logs
