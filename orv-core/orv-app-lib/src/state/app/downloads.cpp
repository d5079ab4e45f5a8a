/*
 * Holds a download selection under a uuid until a later request takes it out, then builds the
 * reply from it. save_download_data must run first with the same uuid; download_models removes the
 * entry and picks a path by kind and by whether ids or paths were stored. System logs go out as
 * paged CSV, a single id or path as one plain file, and other counts as a ZIP archive. Record rows
 * are checked against the viewer, while log paths are resolved for the user by the recipe log
 * code. File names pass through sanitize_file_name before they reach a header or an archive entry.
 */
#include "orv_app_lib/state/app/downloads.hpp"

#include <algorithm>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/db/documents.hpp"
#include "orv_app_lib/db/documents_batch.hpp"
#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/db/system.hpp"
#include "orv_app_lib/response/recipe_logs.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/response.hpp"
#include "orv_entity/model.hpp"
#include "orv_util/utf8.hpp"
#include "zip_writer.hpp"

namespace orv_app_lib::state::app {

namespace models = web::users::models;
using error::Error;
using error::ResponseError;

// The caller must already hold the lock. An entry whose expiry equals now is dropped too.
void DownloadRegistry::prune(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
}

void DownloadRegistry::save_download_data(UserModel kind, const DownloadUsersModelsRequestQuery& query) {
  // Without a uuid no later request could ask for the selection, so nothing is stored.
  if (!query.uuid) return;
  DownloadData data;
  if (query.ids) data.ids.emplace(query.ids->begin(), query.ids->end());
  data.paths = query.paths;
  data.model = kind;
  const auto now = Clock::now();
  // The selection is copied before the lock is taken, which keeps the locked part short.
  std::lock_guard lock(m_);
  prune(now);
  // Saving again under the same uuid replaces the earlier selection and restarts its lifetime.
  entries_[*query.uuid] = Entry{std::move(data), now + lifetime_};
}

// Takes the selection out rather than reading it, so a second call with the same uuid returns
// nullopt until it is saved again.
std::optional<DownloadData> DownloadRegistry::get_download_data(const std::string& uuid) {
  const auto now = Clock::now();
  std::lock_guard lock(m_);
  // Pruning comes before the lookup; otherwise an expired entry could still be handed out.
  prune(now);
  auto it = entries_.find(uuid);
  if (it == entries_.end()) return std::nullopt;
  auto node = entries_.extract(it);
  return std::optional<DownloadData>(std::in_place, std::move(node.mapped().data));
}

// May count expired entries, since they are only removed by the next save or get.
std::size_t DownloadRegistry::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

namespace {
// Characters that reorder or break the text a name is shown in: the C1
// controls, the line and paragraph separators and the bidirectional controls.
bool is_dropped(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}
}  // namespace

// Works a whole decoded character at a time, so a multi-byte character is either dropped or copied
// intact. Controls, quotes and slashes become underscores.
std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto d = orv_util::utf8::decode(name, i);
    const auto c = static_cast<unsigned char>(name[i]);
    if (d.valid && is_dropped(d.value)) {
      // left out
    } else if (orv_util::utf8::is_control(c) || c == '"' || c == '\'' || c == '/' || c == '\\') {
      out.push_back('_');
    } else {
      out.append(name.substr(i, d.length));
    }
    i += d.length;
  }
  // Runs after the loop because dropping a character can bring two dots together. Searching
  // resumes at the replacement, so "...." becomes "_.." and then "__", and "a...b" becomes "a_.b".
  for (auto pos = out.find(".."); pos != std::string::npos; pos = out.find("..", pos)) out.replace(pos, 2, "_");
  return out;
}

namespace {

web::HandlerResult file_reply(std::string bytes, std::string_view name) {
  web::Response r;
  r.status = 200;
  r.headers.set("content-encoding", "identity");
  r.headers.set("content-type", "application/text");
  // Sanitizing turns a double quote in the name into an underscore, so it cannot end the quoted
  // value early.
  r.headers.set("content-disposition", "attachment; filename=\"" + sanitize_file_name(name) + "\"");
  r.body = std::move(bytes);
  return r;
}

// The CSV export sent a page at a time. A failing first page is answered as
// an error; a later failure ends the reply early.
web::HandlerResult csv_reply(const orv_entity::DatabaseConnection& db, std::optional<std::vector<std::int32_t>> ids) {
  // Shared ownership keeps the export and its position alive in the stream callback after this
  // function has returned.
  auto csv = std::make_shared<db::system::CsvExport>(db, std::move(ids));
  std::string first;
  // The first page is fetched before the reply exists, while an error can still replace it. The
  // value returned tells whether more pages follow; if none do, no stream is attached.
  auto more = csv->next(first);
  if (!more) return orv_util::err(std::move(more).error());
  auto r = file_reply(std::move(first), db::system::kCsvFileName);
  if (r && *more)
    r->stream = [csv](std::string& out) -> web::BodyChunk {
      auto next = csv->next(out);
      if (!next) return orv_util::err("system log export: " + next.error().debug());
      return *next;
    };
  return r;
}

// An archive past the memory limit is built in a temporary file and sent from it.
ZipWriter archive_writer() {
  std::error_code ec;
  // If no temporary directory is found, the empty path makes the writer keep the whole archive in
  // memory.
  auto dir = std::filesystem::temp_directory_path(ec);
  return ZipWriter(std::chrono::system_clock::now(), ec ? std::filesystem::path() : dir);
}

web::HandlerResult archive_reply(ZipWriter& zip, std::string_view name) {
  auto archive = zip.close();
  if (!archive) return orv_util::err(Error::io(archive.error()));
  auto r = file_reply(std::move(archive->bytes), name);
  if (r && archive->file) {
    // The path is copied before the pointer is moved from. The reply then holds the temporary
    // file, which would otherwise be removed when this function returns.
    r->file = archive->file->path;
    r->temp_file = std::move(archive->file);
  }
  return r;
}

// One message serves for a failed query, a missing record and one the viewer may not see, so the
// reply does not reveal which it was.
Error failed(UserModel kind) { return Error::generic("error downloading " + std::string(models::display(kind))); }

std::string_view extension(UserModel kind) {
  switch (kind) {
    case UserModel::Setups: return "setup";
    case UserModel::Recipes: return "recipe";
    default: return "layout";
  }
}

// Setups get no underscore: position 0 gives "setup0.setup" but "recipe_0.recipe".
std::string unnamed(UserModel kind, std::size_t position) {
  const std::string n = std::to_string(position);
  switch (kind) {
    case UserModel::Setups: return "setup" + n + ".setup";
    case UserModel::Recipes: return "recipe_" + n + ".recipe";
    default: return "layout_" + n + ".layout";
  }
}

template <class M>
bool visible(const M& row, const Viewer& v) {
  return v.is_admin || row.public_ == true || row.user_id == v.id;
}

template <class M>
web::HandlerResult one_record(orv_entity::DbResult<std::optional<M>> row, UserModel kind, const Viewer& v) {
  // The order matters: the query result is tested first, then the optional row, and only then is
  // the row read.
  if (!row || !*row || !visible(**row, v)) return orv_util::err(failed(kind));
  const std::string name = (*row)->name.value_or("untitled") + "." + std::string(extension(kind));
  std::string bytes;
  bytes.reserve(128);
  bytes += orv_entity::to_json_text(**row);
  return file_reply(std::move(bytes), name);
}

template <class M>
orv_util::Status<Error> fill_records(ZipWriter& zip, orv_entity::DbResult<std::vector<M>> rows, UserModel kind,
                                     const Viewer& v) {
  if (!rows) return orv_util::err(failed(kind));
  std::size_t position = 0;
  for (const auto& row : *rows) {
    // Hidden rows are skipped without an error, so the archive can hold fewer entries than ids
    // requested, or none.
    if (!visible(row, v)) continue;
    // The ZIP writer stores names as given, so they are sanitized here; one_record leaves that to
    // file_reply.
    const std::string name = row.name ? sanitize_file_name(*row.name + "." + std::string(extension(kind)))
                                      : unnamed(kind, position);
    zip.add(name, orv_entity::to_json_text(row));
    // Counts named rows as well, but not hidden ones: an unnamed layout after two visible rows
    // becomes "layout_2.layout".
    ++position;
  }
  return orv_util::Ok{};
}

web::HandlerResult records(const std::vector<std::int32_t>& ids, const orv_entity::DatabaseConnection& db,
                           UserModel kind, const Viewer& v) {
  // Exactly one id is answered with the record itself; an empty list goes on to the archive
  // branch.
  if (ids.size() == 1) {
    switch (kind) {
      case UserModel::Setups: return one_record(db::get_document_by_id<orv_entity::setup::Model>(db, ids[0]), kind, v);
      case UserModel::Recipes:
        return one_record(db::get_document_by_id<orv_entity::recipe::Model>(db, ids[0]), kind, v);
      case UserModel::Layouts:
        return one_record(db::get_document_by_id<orv_entity::layout::Model>(db, ids[0]), kind, v);
      default: return orv_util::err(failed(kind));
    }
  }
  ZipWriter zip = archive_writer();
  // Starts as an error so that a kind without a case below is reported as failed instead of giving
  // an empty archive.
  orv_util::Status<Error> filled = orv_util::err(failed(kind));
  switch (kind) {
    case UserModel::Setups: filled = fill_records(zip, db::setup::get_setups_by_ids(db, ids), kind, v); break;
    case UserModel::Recipes: filled = fill_records(zip, db::recipe::get_recipes_by_ids(db, ids), kind, v); break;
    case UserModel::Layouts: filled = fill_records(zip, db::layout::get_layouts_by_ids(db, ids), kind, v); break;
    default: break;
  }
  if (!filled) return orv_util::err(std::move(filled).error());
  return archive_reply(zip, std::string(models::path_text(kind)) + ".zip");
}

// A path outside the user's folder or through a link answers as itself.
bool outside_or_linked(const Error& e) { return e.code() == error::ResponseError::InvalidRequestContent; }

web::HandlerResult recipe_logs(const std::vector<std::string>& paths, UserModel kind,
                               const common::types::user::UserId& user,
                               const common::system::SystemSettings& settings) {
  if (paths.size() == 1) {
    if (kind != UserModel::RecipeLogs) return orv_util::err(failed(kind));
    auto files = response::recipe_logs::get_recipe_logs_by_paths(paths, user, settings);
    // Only a rejected path keeps its own error; other failures are replaced by the general one for
    // this kind.
    if (!files && outside_or_linked(files.error())) return orv_util::err(std::move(files).error());
    if (!files || files->empty()) return orv_util::err(failed(kind));
    auto& [content, name] = files->back();
    return file_reply(std::move(content), name);
  }
  if (kind != UserModel::RecipeLogs) return orv_util::err(failed(kind));
  ZipWriter zip = archive_writer();
  auto files = response::recipe_logs::get_recipe_logs_by_paths(paths, user, settings);
  if (!files && outside_or_linked(files.error())) return orv_util::err(std::move(files).error());
  if (!files) return orv_util::err(failed(kind));
  for (auto& [content, name] : *files) {
    zip.add(sanitize_file_name(name), content);
    // Swapping with an empty string releases the log's memory at once, so the sources shrink as
    // the archive grows; clear() could keep the capacity.
    std::string().swap(content);
  }
  return archive_reply(zip, "recipe_logs.zip");
}

}  // namespace

web::HandlerResult download_models(const DownloadUsersModelsRequestQuery& query,
                                   const orv_entity::DatabaseConnection& db, const web::Request& req,
                                   DownloadRegistry& registry, const common::system::SystemSettings& settings,
                                   UserModel kind, const common::types::user::UserId& user, const Viewer& viewer) {
  std::optional<DownloadData> data;
  // This uses up the selection, even if the request is then refused below.
  if (query.uuid) data = registry.get_download_data(*query.uuid);
  std::optional<std::vector<std::int32_t>> ids;
  std::optional<std::vector<std::string>> paths;
  if (data) {
    if (data->ids) ids.emplace(data->ids->begin(), data->ids->end());
    paths = std::move(data->paths);
  }
  // Comes before the check below because the CSV export also accepts a request with no stored ids.
  if (kind == UserModel::LogEvents) return csv_reply(db, std::move(ids));
  // Equal means both are set or neither is; exactly one of them must be present to choose between
  // records and logs.
  if (ids.has_value() == paths.has_value()) {
    web::JSONResponse<> r;
    r.error = web::JSONResponseError<>{ResponseError::InvalidRequestContent, std::nullopt};
    r.status = web::JSONResponseStatus::Error;
    return web::request::render::json(req, r, 400);
  }
  if (ids) return records(*ids, db, kind, viewer);
  return recipe_logs(*paths, kind, user, settings);
}

}  // namespace orv_app_lib::state::app
