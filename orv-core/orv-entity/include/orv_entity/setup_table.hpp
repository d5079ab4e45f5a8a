/*
 * Extends the shared document columns with two JSON values and registers the row's fields.
 */
#pragma once
// Table "setup".

#include <cstdint>
#include <optional>

#include "orv_entity/document_table.hpp"

namespace orv_entity::setup {

struct Model : DocumentColumns {
  std::optional<Json> setup;
  std::optional<Json> sandbox_data;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  Name,
  Setup,
  SandboxData,
  Description,
  Timestamp,
  Public,
  UserId,
};

}  // namespace orv_entity::setup

// Both go between name and description, the place Column gives them.
ORV_ENTITY_TABLE(setup, document_fields<M>(std::make_tuple(&M::setup, &M::sandbox_data)))
