/*
 * Adds one JSON document to the shared document columns.
 */
#pragma once
// Table "layout".

#include <cstdint>
#include <optional>

#include "orv_entity/document_table.hpp"

namespace orv_entity::layout {

struct Model : DocumentColumns {
  std::optional<Json> layout;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  Name,
  Layout,
  Description,
  Timestamp,
  Public,
  UserId,
};

}  // namespace orv_entity::layout

// Puts layout between name and description, at index 2 like Column::Layout, although the struct
// declares it last.
ORV_ENTITY_TABLE(layout, document_fields<M>(std::make_tuple(&M::layout)))
