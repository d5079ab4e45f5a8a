/*
 * Reads, deletes and exports log events joined with the name of their user. The listing, the
 * search for aged rows and the export build on one select, so they fill the same row type.
 * CsvExport produces the export page by page, keeping its position and whether the header was
 * written between calls to next; download_system_logs_to_csv drives it to the end and collects the
 * text in one string.
 */
#include "orv_app_lib/db/system.hpp"

#include <algorithm>
#include <vector>

#include "list_query.hpp"
#include "orv_app_lib/db/app_settings.hpp"

// __extension__ keeps the compiler from warning about the non-standard 128-bit type in pedantic
// builds.
__extension__ typedef __int128 i128;

namespace orv_app_lib::db::system {

using orv_entity::ColumnKind;
using LC = orv_entity::log_event::Column;

namespace {

// The left join keeps events without a matching user, system events among them, and leaves their
// username null. The text is built once, on first use.
const std::string& select_sql() {
  static const std::string s =
      "SELECT " + orv_entity::column_list<orv_entity::log_event::Model>("log_event") +
      ", \"user_alias\".\"username\" AS \"username\" FROM \"log_event\" LEFT JOIN \"user\" AS \"user_alias\" "
      "ON \"log_event\".\"user_id\" = \"user_alias\".\"id\"";
  return s;
}

// Gives a form such as [3,5] for json_each, so a list of any length needs just one bound
// parameter. An empty list becomes [] and matches no row.
std::string ids_json(const std::vector<std::int32_t>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles inner quotes: a"b
// becomes "a""b".
void csv_field(std::string& out, std::string_view f) {
  if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void csv_record(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (auto f : fields) {
    if (!first) out += ',';
    first = false;
    csv_field(out, f);
  }
  out += '\n';
}

// Text a user supplied: a cell a spreadsheet would take for a formula gets a
// leading single quote, so it shows as text.
std::string text_cell(std::string_view f) {
  // =1+2 becomes '=1+2. This has to happen before csv_field adds its quotes, since the test looks
  // at the first character of the text itself.
  if (f.empty() || std::string_view("=+-@\t\r").find(f.front()) == std::string_view::npos) return std::string(f);
  return "'" + std::string(f);
}

// The records of `rows`; the header goes before the first record of the file.
void csv_rows(std::string& out, const std::vector<SystemLogEvent>& rows, bool& header_written) {
  for (const auto& r : rows) {
    // The flag belongs to the caller and outlives the call, so later pages add no second header.
    // Without any rows not even the header is written.
    if (!header_written) csv_record(out, {"timestamp", "event", "username", "detail"});
    header_written = true;
    const std::string ts = r.timestamp ? orv_entity::timestamp_json_text(*r.timestamp) : std::string();
    csv_record(out, {ts, r.event.value_or(""), text_cell(r.username.value_or("")), text_cell(r.detail.value_or(""))});
  }
}

}  // namespace

std::span<const orv_entity::ColumnDef> system_log_columns() {
  // The table's columns, then the name of the user joined to a row.
  static const std::vector<orv_entity::ColumnDef> cols = [] {
    const auto& own = orv_entity::log_event::entity.columns;
    std::vector<orv_entity::ColumnDef> v(own.begin(), own.end());
    v.push_back({"username", "username", ColumnKind::String});
    return v;
  }();
  // The span stays valid after the return because the vector is static.
  return cols;
}

LC extract_system_log_event_sort_key(const std::optional<std::string>& key) {
  return key == "event" ? LC::Event : LC::Timestamp;
}

PaginationParams<LC> parse_system_log_event_query_params(const Query& q) {
  return parse_params(q, extract_system_log_event_sort_key(q ? q->sort_key : std::nullopt));
}

OpResult<Page<SystemLogEvent>> get_system_logs(const orv_entity::DatabaseConnection& db, const PaginationParams<LC>& p,
                                               const std::optional<std::string>& sort_key) {
  detail::ListSpec spec;
  spec.select = select_sql();
  spec.order_column = "\"log_event\".\"" +
                      std::string(orv_entity::log_event::entity.columns[static_cast<std::size_t>(p.sort_column)].name) +
                      "\"";
  // The count can leave out the join: it keeps unmatched events and adds no rows as long as a user
  // id belongs to one user.
  spec.count = "SELECT count(*) AS _count FROM \"log_event\"";
  return detail::run_list<SystemLogEvent>(db, std::move(spec), p, sort_key);
}

OpResult<AgedLogs> get_aged_system_logs(const orv_entity::DatabaseConnection& db,
                                        std::optional<orv_entity::Timestamp> now) {
  auto policy = ORV_TRY_DB(app_settings::get_or_create_app_settings(db));
  const std::int32_t days = policy.log_file_purge_days.value_or(30);
  // The limit is compared as text, so it is bound in the stored form.
  orv_entity::Value limit;
  // Takes the days off in nanoseconds: 30 days are 30 * 86,400 * 10^9 = 2.592 * 10^15. The largest
  // 32-bit day count would exceed 64 bits, hence the wider type.
  const i128 t = i128{now.value_or(timestamp()).time_since_epoch().count()} - i128{days} * 86'400 * 1'000'000'000;
  constexpr i128 lowest = -9'223'372'036'854'775'807LL;  // nanosecond instants end here
  // With days not negative, t cannot lie above the starting instant, so the lower bound is the
  // only one to test before narrowing.
  if (days >= 0 && t > lowest) limit = orv_entity::Timestamp(std::chrono::nanoseconds(static_cast<std::int64_t>(t)));
  const orv_entity::Value params[] = {limit};
  auto rows = ORV_TRY_DB(
      orv_entity::select_models<SystemLogEvent>(db, select_sql() + " WHERE \"log_event\".\"timestamp\" < ?", params));
  return AgedLogs{std::move(rows), days};
}

// An empty list deletes nothing, because json_each then yields no values.
orv_entity::DbResult<std::int64_t> delete_log_events(std::vector<std::int32_t> ids,
                                                     const orv_entity::DatabaseConnection& db) {
  const orv_entity::Value params[] = {ids_json(ids)};
  return db.execute("DELETE FROM \"log_event\" WHERE \"id\" IN (SELECT value FROM json_each(?))", params);
}

OpStatus write_system_log_events_to_csv(std::string& out, std::vector<SystemLogEvent> rows) {
  bool header_written = false;
  csv_rows(out, rows, header_written);
  return orv_util::Ok{};
}

CsvExport::CsvExport(orv_entity::DatabaseConnection db, std::optional<std::vector<std::int32_t>> ids)
    : db_(std::move(db)), ids_(std::move(ids)) {
  if (!ids_) return;
  // Rows come in id order, each once, as one statement over the list gives them.
  std::sort(ids_->begin(), ids_->end());
  ids_->erase(std::unique(ids_->begin(), ids_->end()), ids_->end());
}

// Appends one page to out and returns true while another call is needed. The final page is
// appended by a call that returns false, so out must be used after that call too.
OpResult<bool> CsvExport::next(std::string& out) {
  if (done_) return false;
  std::vector<SystemLogEvent> rows;
  if (ids_) {
    const std::size_t end = std::min(ids_->size(), next_id_ + kCsvPageRows);
    const std::vector<std::int32_t> page(ids_->begin() + static_cast<std::ptrdiff_t>(next_id_),
                                         ids_->begin() + static_cast<std::ptrdiff_t>(end));
    next_id_ = end;
    done_ = next_id_ == ids_->size();
    // An empty id list is done at once, without a query.
    if (!page.empty()) {
      const orv_entity::Value params[] = {ids_json(page)};
      rows = ORV_TRY_DB(orv_entity::select_models<SystemLogEvent>(
          db_,
          select_sql() +
              " WHERE \"log_event\".\"id\" IN (SELECT value FROM json_each(?)) ORDER BY \"log_event\".\"id\"",
          params));
    }
  } else {
    // Continues after the last id seen instead of using an offset, so rows deleted between two
    // calls do not shift the next page.
    const orv_entity::Value params[] = {last_id_, static_cast<std::int64_t>(kCsvPageRows)};
    rows = ORV_TRY_DB(orv_entity::select_models<SystemLogEvent>(
        db_, select_sql() + " WHERE \"log_event\".\"id\" > ? ORDER BY \"log_event\".\"id\" LIMIT ?", params));
    // A short page marks the end. If the rows fill the last page exactly, one more call finds
    // nothing and finishes.
    done_ = rows.size() < kCsvPageRows;
    if (!rows.empty()) last_id_ = rows.back().id;
  }
  csv_rows(out, rows, header_written_);
  return !done_;
}

OpResult<std::string> download_system_logs_to_csv(const orv_entity::DatabaseConnection& db,
                                                  const std::optional<std::vector<std::int32_t>>& ids) {
  CsvExport csv(db, ids);
  std::string out;
  // The work happens in the condition, and an error from any page leaves the function without the
  // text gathered so far.
  while (ORV_TRY(csv.next(out))) {}
  return out;
}

}  // namespace orv_app_lib::db::system
