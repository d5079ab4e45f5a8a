/*
 * Extends the shared document columns with a code text and three JSON values, and registers the
 * row's fields.
 */
#pragma once
// Table "recipe".

#include <cstdint>
#include <optional>

#include "orv_entity/document_table.hpp"

namespace orv_entity::recipe {

struct Model : DocumentColumns {
  std::optional<std::string> code;
  std::optional<Json> setup;
  std::optional<Json> sandbox_data;
  std::optional<Json> layout;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  Name,
  Code,
  Setup,
  SandboxData,
  Description,
  Timestamp,
  Public,
  UserId,
  Layout,
};

}  // namespace orv_entity::recipe

// Two tuples, because layout comes last, after user_id, while the other three sit between name and
// description.
ORV_ENTITY_TABLE(recipe, document_fields<M>(std::make_tuple(&M::code, &M::setup, &M::sandbox_data),
                                            std::make_tuple(&M::layout)))
