/*
 * Lists, reads, collects and deletes the recipe log files of one user, which lie in a folder of
 * their own below the logs folder. A path sent by a client first goes through
 * confine_recipe_log_path, which turns it into a path relative to the logs folder; that relative
 * path is then used to reach the file. Calls that take several paths check the whole list before
 * they read or delete a file. File system errors are mapped to request errors in one place, so
 * that single and multiple reads and deletions answer alike.
 */
#include "orv_app_lib/response/recipe_logs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <system_error>

#include "common/error/error.hpp"
#include "common/fs/beneath.hpp"
#include "common/fs/file_info.hpp"
#include "common/fs/files.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/web/codec.hpp"
#include "orv_app_lib/web/pagination.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/response.hpp"

namespace orv_app_lib::response::recipe_logs {

namespace stdfs = std::filesystem;
using error::ResponseError;

namespace {

Error file_error(std::error_code ec) { return error::to_error(common::error::Error(ec)); }

// Puts the root back in front of the checked relative paths, in the same order, because the
// deletion takes full path texts.
std::vector<std::string> joined(const stdfs::path& root, const std::vector<stdfs::path>& rels) {
  std::vector<std::string> out;
  out.reserve(rels.size());
  for (const auto& r : rels) out.push_back((root / r).string());
  return out;
}

// The parent of this folder must be the folder that local_logs_path() returns: paths are made
// relative to the one and then opened below the other.
stdfs::path user_dir(const UserId& user, const common::system::SystemSettings& settings) {
  return settings.user_logs_path(user.to_string());
}

// The page of files and its paging block, written in one object.
struct ListReply {
  std::vector<common::fs::FileInfo> files;
  web::pagination::PaginationResponsePayload pagination;
};

Error read_error(std::error_code ec) {
  // A link on the way, or a file too large to read whole.
  if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::file_too_large)
    return Error(ResponseError::InvalidRequestContent);
  // Missing, or no regular file: as the path check answered a missing file.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return Error::io(ec);
  return file_error(ec);
}

// Every path checked, down to the file, before any file is touched; each
// relative to the logs folder.
orv_util::Result<std::vector<stdfs::path>, Error> confine_all(const stdfs::path& dir,
                                                              const std::vector<std::string>& paths) {
  // The first path that fails ends the whole call, so a list with one bad entry deletes or returns
  // nothing. Order and duplicates are kept.
  std::vector<stdfs::path> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto rel = ORV_TRY(confine_recipe_log_path(dir, p));
    auto st = common::fs::beneath::stat_of(dir.parent_path(), rel);
    if (!st) return orv_util::err(read_error(st.error()));
    // A link as the last part of the path is refused by its own file type; links met on the way
    // come back as an error from the call above.
    if (S_ISLNK(st->st_mode)) return orv_util::err(Error(ResponseError::InvalidRequestContent));
    out.push_back(std::move(rel));
  }
  return out;
}

}  // namespace

}  // namespace orv_app_lib::response::recipe_logs

// The specialization has to stand before get_user_log_files, whose reply uses it, and outside the
// inner namespace, which is why that namespace is closed and opened again.
template <>
struct orv_app_lib::web::JsonWriter<orv_app_lib::response::recipe_logs::ListReply> {
  static orv_util::Status<std::string> write(std::string& out, const orv_app_lib::response::recipe_logs::ListReply& r) {
    common::json::Json doc = common::json::Json::object();
    common::json::Json arr = common::json::Json::array();
    for (const auto& f : r.files) {
      auto j = common::fs::to_json(f);
      // Returning here leaves `out` as it was, since text is appended only once the whole object
      // has been built.
      if (!j) return orv_util::err(std::string(common::fs::to_string(j.error())));
      arr.push_back(std::move(*j));
    }
    doc["recipe_logs"] = std::move(arr);
    const auto pagination = common::json::to_value(r.pagination);
    // The paging fields are copied next to "recipe_logs" instead of into an object of their own.
    for (const auto& [k, v] : pagination.items()) doc[k] = v;
    out += doc.dump();
    return orv_util::Ok{};
  }
};

namespace orv_app_lib::response::recipe_logs {

// Only the exact text "name" sorts by name; no key or an unknown key falls back to the timestamp.
std::string_view extract_recipe_logs_sort_key(const std::optional<std::string>& sort_key) {
  return sort_key && *sort_key == "name" ? "name" : "timestamp";
}

orv_util::Result<stdfs::path, Error> confine_recipe_log_path(const stdfs::path& dir, std::string_view path) {
  // Below the logs folder and inside the user's own folder, the folder itself excluded.
  const auto rel = common::fs::beneath::lexically_below(dir.parent_path(), stdfs::path(path));
  // With user folder "7", the relative path "7/a.log" passes, "7" alone is refused as the folder
  // itself, and "8/a.log" is refused as another user's. The empty test must come before the first
  // part is read.
  if (!rel || rel->begin() == rel->end() || *rel->begin() != dir.filename() || std::next(rel->begin()) == rel->end())
    return orv_util::err(Error(ResponseError::InvalidRequestContent));
  return *rel;
}

// Loads the whole listing, sorts it and cuts out one page, so the totals count every file and not
// just those returned.
web::HandlerResult get_user_log_files(const UserId& user, const std::optional<db::PaginationRequestQuery>& query,
                                      const web::Request& req, const common::system::SystemSettings& settings) {
  auto params = db::parse_params(query, 0);
  const bool by_name = extract_recipe_logs_sort_key(query ? query->sort_key : std::nullopt) == "name";
  std::vector<common::fs::FileInfo> files;
  // A user who never ran a recipe has no folder and no files; a link in its
  // place is no folder either.
  auto listed = common::fs::beneath::list_files(settings.local_logs_path(), user.to_string(), user.to_string());
  if (listed) {
    files = std::move(*listed);
  } else if (listed.error() != std::errc::no_such_file_or_directory &&
             listed.error() != std::errc::too_many_symbolic_link_levels) {
    return orv_util::err(file_error(listed.error()));
  }
  const bool asc = params.order == db::SortOrder::Asc;
  // Descending order swaps the operands instead of negating the result, so equal files compare as
  // neither before the other, as the sort requires. Being stable, it leaves ties in the order of
  // the listing.
  std::stable_sort(files.begin(), files.end(), [&](const common::fs::FileInfo& a, const common::fs::FileInfo& b) {
    if (by_name) return asc ? a.name < b.name : b.name < a.name;
    return asc ? a.timestamp < b.timestamp : b.timestamp < a.timestamp;
  });
  db::PageInfo info;
  info.order = params.order;
  info.page = params.page;
  info.per_page = params.per_page;
  // Echoes the key as it was requested, even when the sort fell back to the timestamp.
  info.sort_key = query ? query->sort_key : std::nullopt;
  const std::uint64_t total = files.size();
  info.total_records = static_cast<std::int32_t>(std::min<std::uint64_t>(total, INT32_MAX));
  // Rounds up: 45 files at 20 per page give (45 + 19) / 20 = 3 pages. The cap keeps the count
  // within the 32-bit field.
  info.total_pages = static_cast<std::int32_t>(
      std::min<std::uint64_t>((total + params.per_page - 1) / params.per_page, INT32_MAX));
  ListReply reply;
  const std::uint64_t skip = (params.page - 1) * params.per_page;
  // With 45 files at 20 per page, page 3 skips 40 and returns the last 5, while page 4 returns an
  // empty list with the totals intact. The division test keeps out a huge page number whose
  // product wrapped round to a small offset.
  if (params.page - 1 <= total / params.per_page && skip < total) {
    const auto first = files.begin() + static_cast<std::ptrdiff_t>(skip);
    const auto last = files.begin() +
                      static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(total, skip + params.per_page));
    reply.files.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  reply.pagination = web::pagination::PaginationResponsePayload::from_params(info);
  return web::request::render::json(req, web::success_data(std::move(reply), "successfully fetched recipe logs"), 200);
}

namespace {
// Declared ahead of the function that fills it, because the Record specialization that follows
// needs the type and must itself come before its first use.
struct LogFile {
  std::string content;
  std::string filename;
};
}  // namespace

}  // namespace orv_app_lib::response::recipe_logs

template <>
struct common::json::Record<orv_app_lib::response::recipe_logs::LogFile> {
  using T = orv_app_lib::response::recipe_logs::LogFile;
  static constexpr std::string_view name = "GetUserRecipesLogResponsePayload";
  static constexpr auto fields = std::make_tuple(field("content", &T::content), field("filename", &T::filename));
};

namespace orv_app_lib::response::recipe_logs {

// Reads one log whole and returns its text with the bare file name, without the folder.
web::HandlerResult get_user_recipe_log(const web::Request& req, const UserId& user,
                                       const common::system::SystemSettings& settings) {
  std::optional<std::string> path;
  int seen = 0;
  for (auto& [k, v] : web::decode_query(req.query))
    if (k == "path") {
      ++seen;
      path = v;
    }
  // Exactly one "path" is accepted: none and a repeated one are both refused. This also guarantees
  // that `path` holds a value when it is dereferenced below.
  if (seen != 1) return orv_util::err(Error(ResponseError::MissingRequestContent));
  const auto rel = ORV_TRY(confine_recipe_log_path(user_dir(user, settings), *path));
  auto read = common::fs::beneath::read_whole(settings.local_logs_path(), rel);
  if (!read) return orv_util::err(read_error(read.error()));
  LogFile f{std::move(*read), rel.filename().string()};
  return web::request::render::json(req, web::success_data(std::move(f), "successfully fetched recipe log"), 200);
}

// Returns pairs of content and file name in the order of the paths. A read that fails drops what
// was already collected. Only the last part of each path is kept, so files from different
// subfolders can come back under the same name.
orv_util::Result<std::vector<std::pair<std::string, std::string>>, Error> get_recipe_logs_by_paths(
    const std::vector<std::string>& paths, const UserId& user, const common::system::SystemSettings& settings) {
  const auto dir = user_dir(user, settings);
  const auto resolved = ORV_TRY(confine_all(dir, paths));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(resolved.size());
  for (const auto& p : resolved) {
    // The archive is bounded where it is built, not per file.
    auto read = common::fs::beneath::read_whole(settings.local_logs_path(), p, UINT64_MAX);
    if (!read) return orv_util::err(read_error(read.error()));
    out.emplace_back(std::move(*read), p.filename().string());
  }
  return out;
}

// Returns the paths as the client sent them, not the relative or full forms used for the deletion,
// so the caller can match them to its request.
orv_util::Result<std::vector<std::string>, Error> delete_user_recipe_logs(
    const std::vector<std::string>& paths, const UserId& user, const common::system::SystemSettings& settings) {
  const auto dir = user_dir(user, settings);
  const auto rels = ORV_TRY(confine_all(dir, paths));
  auto removed = common::fs::delete_files(settings.local_logs_path(), joined(settings.local_logs_path(), rels));
  if (!removed) return orv_util::err(read_error(removed.error()));
  return paths;
}

}  // namespace orv_app_lib::response::recipe_logs
