/*
 * Adds one nullable JSON column to the shared document columns and registers the row type.
 */
#pragma once
// Table "pid".

#include <cstdint>
#include <optional>

#include "orv_entity/document_table.hpp"

namespace orv_entity::pid {

struct Model : DocumentColumns {
  std::optional<Json> pid;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  Name,
  Pid,
  Description,
  Timestamp,
  Public,
  UserId,
};

}  // namespace orv_entity::pid

// The extra member goes between name and description, matching Column.
ORV_ENTITY_TABLE(pid, document_fields<M>(std::make_tuple(&M::pid)))
