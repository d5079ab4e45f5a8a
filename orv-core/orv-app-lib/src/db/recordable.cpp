/*
 * Empties the recordable table and cuts a list of rows down to the slice a request asks for,
 * returned as JSON together with its bounds.
 */
#include "orv_app_lib/db/recordable.hpp"

#include <algorithm>

namespace orv_app_lib::db::recordable {

orv_entity::DbResult<std::int64_t> delete_all_recordables(const orv_entity::DatabaseConnection& db) {
  return db.execute("DELETE FROM \"recordable\"");
}

Window window(std::size_t n, const std::optional<WindowRequest>& request) {
  std::uint64_t end = n;
  std::uint64_t limit = kDefaultWindow;
  if (request) {
    if (request->end) end = std::min<std::uint64_t>(*request->end, n);
    if (request->limit) limit = *request->limit;
  }
  // The end is exclusive and the window reaches back from it: 10 rows with a limit of 4 give 6 to
  // 10. A limit above end starts at 0, which avoids an unsigned wrap.
  return Window{end >= limit ? end - limit : 0, end};
}

orv_entity::Json window_json(const std::vector<orv_entity::recordable::ModelSmallNamed>& rows,
                             const std::optional<WindowRequest>& request) {
  const Window w = window(rows.size(), request);
  orv_entity::Json data = orv_entity::Json::array();
  for (std::uint64_t i = w.start; i < w.end; ++i) data.push_back(orv_entity::recordable::to_json(rows[i]));
  return orv_entity::Json{{"data", std::move(data)}, {"end", w.end}, {"start", w.start}};
}

}  // namespace orv_app_lib::db::recordable
