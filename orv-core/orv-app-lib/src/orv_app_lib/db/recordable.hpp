#pragma once
// Recorded values: emptying the table at start, and windows over a user's
// in-memory lists.

#include <cstdint>
#include <optional>
#include <vector>

#include "orv_entity/db.hpp"
#include "orv_entity/recordable.hpp"

namespace orv_app_lib::db::recordable {

// Deletes every row of "recordable"; the number deleted.
orv_entity::DbResult<std::int64_t> delete_all_recordables(const orv_entity::DatabaseConnection& db);

// One window request: `end` and `limit` of the rows, oldest first.
struct WindowRequest {
  std::optional<std::int64_t> older_than;  // accepted, no effect
  std::optional<std::uint64_t> end;
  std::optional<std::uint64_t> limit;
};

struct Window {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

inline constexpr std::uint64_t kDefaultWindow = 50'000;

// Positions [start, end) of a list of n rows; `end` is clamped to n.
Window window(std::size_t n, const std::optional<WindowRequest>& request);

// {"data": [rows in short-key form], "start", "end"} for one list.
orv_entity::Json window_json(const std::vector<orv_entity::recordable::ModelSmallNamed>& rows,
                             const std::optional<WindowRequest>& request);

}  // namespace orv_app_lib::db::recordable
