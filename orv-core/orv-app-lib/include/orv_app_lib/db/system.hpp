#pragma once
// The system log: every audit row with its account's user name, listed in
// pages, selected by age, deleted by id and exported as CSV.

#include <cstdint>
#include <string>
#include <vector>

#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/web/pagination.hpp"

namespace orv_app_lib::db::system {

struct SystemLogEvent {
  std::int32_t id = 0;
  std::optional<std::uint8_t> kind;
  std::optional<std::string> event;
  std::optional<std::string> detail;
  std::optional<orv_entity::Timestamp> timestamp;
  std::optional<std::int32_t> user_id;
  std::optional<std::string> username;
  bool operator==(const SystemLogEvent&) const = default;
};

std::span<const orv_entity::ColumnDef> system_log_columns();

orv_entity::log_event::Column extract_system_log_event_sort_key(const std::optional<std::string>& key);
PaginationParams<orv_entity::log_event::Column> parse_system_log_event_query_params(const Query& q);

OpResult<Page<SystemLogEvent>> get_system_logs(const orv_entity::DatabaseConnection& db,
                                               const PaginationParams<orv_entity::log_event::Column>& params,
                                               const std::optional<std::string>& sort_key = std::nullopt);

struct AgedLogs {
  std::vector<SystemLogEvent> events;
  std::int32_t days = 30;
};
// Rows older than log_file_purge_days (30 when empty) before now.
OpResult<AgedLogs> get_aged_system_logs(const orv_entity::DatabaseConnection& db,
                                        std::optional<orv_entity::Timestamp> now = std::nullopt);

// One statement whatever the number of ids; the number of rows deleted.
orv_entity::DbResult<std::int64_t> delete_log_events(std::vector<std::int32_t> ids,
                                                     const orv_entity::DatabaseConnection& db);

// Writes "timestamp,event,username,detail" records (the header with the
// first); fields quoted only where needed, records end in a line feed. A user
// name or detail beginning with =, +, -, @, a tab or a carriage return is
// written after a single quote.
OpStatus write_system_log_events_to_csv(std::string& out, std::vector<SystemLogEvent> rows);

inline constexpr std::size_t kCsvPageRows = 1000;

// "log_events.csv" (all rows, or those with the given ids) made a page at a
// time: up to kCsvPageRows rows in id order, each page its own statement, so
// nothing is held open between pages and writers are never kept waiting.
class CsvExport {
 public:
  CsvExport(orv_entity::DatabaseConnection db, std::optional<std::vector<std::int32_t>> ids);
  // Appends the next page's records to `out`; false once the last page is written.
  OpResult<bool> next(std::string& out);

 private:
  orv_entity::DatabaseConnection db_;
  std::optional<std::vector<std::int32_t>> ids_;  // sorted, each once
  std::size_t next_id_ = 0;                       // into ids_
  std::int64_t last_id_ = INT64_MIN;              // the last row read, without ids
  bool header_written_ = false;
  bool done_ = false;
};

// The whole file of a CsvExport in memory.
OpResult<std::string> download_system_logs_to_csv(const orv_entity::DatabaseConnection& db,
                                                  const std::optional<std::vector<std::int32_t>>& ids);

inline constexpr std::string_view kCsvFileName = "log_events.csv";

}  // namespace orv_app_lib::db::system

template <>
struct orv_entity::ModelInfo<orv_app_lib::db::system::SystemLogEvent> {
  using M = orv_app_lib::db::system::SystemLogEvent;
  static constexpr auto fields = std::make_tuple(&M::id, &M::kind, &M::event, &M::detail, &M::timestamp, &M::user_id,
                                                 &M::username);
  static std::span<const ColumnDef> columns() { return orv_app_lib::db::system::system_log_columns(); }
};

// The system log route's reply: a page of the rows above.
namespace orv_app_lib::web::system {

struct GetSystemLogEventsResponsePayload {
  std::optional<std::vector<db::system::SystemLogEvent>> events;
  pagination::PaginationResponsePayload pagination;
};

}  // namespace orv_app_lib::web::system

namespace common::json {
template <>
struct Codec<orv_app_lib::web::system::GetSystemLogEventsResponsePayload> {
  static Json write(const orv_app_lib::web::system::GetSystemLogEventsResponsePayload& p) {
    Json out = Json::object();
    if (p.events) {
      Json arr = Json::array();
      for (const auto& row : *p.events) arr.push_back(orv_entity::to_json(row));
      out["events"] = std::move(arr);
    } else {
      out["events"] = nullptr;
    }
    const Json block = to_value(p.pagination);
    for (const auto& [k, v] : block.items()) out[k] = v;
    return out;
  }
};
}  // namespace common::json
