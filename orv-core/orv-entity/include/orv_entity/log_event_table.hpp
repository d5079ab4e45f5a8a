/*
 * Holds one log row as a record that the generic table code reads and writes by column position.
 */
#pragma once
// Table "log_event".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/table.hpp"

namespace orv_entity::log_event {

struct Model {
  std::int32_t id = 0;
  std::optional<std::uint8_t> kind;
  std::optional<std::string> event;
  std::optional<std::string> detail;
  std::optional<Timestamp> timestamp;
  std::optional<std::int32_t> user_id;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  Kind,
  Event,
  Detail,
  Timestamp,
  UserId,
};

}  // namespace orv_entity::log_event

// The id must stay first: update() leaves slot 0 out of its SET list and finds the row by it.
ORV_ENTITY_TABLE(log_event, std::make_tuple(&M::id, &M::kind, &M::event, &M::detail, &M::timestamp, &M::user_id))
