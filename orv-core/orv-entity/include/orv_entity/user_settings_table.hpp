/*
 * A row holds just its own id and an optional user; the macro adds the table description, change
 * set and field list.
 */
#pragma once
// Table "user_settings".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/table.hpp"

namespace orv_entity::user_settings {

struct Model {
  std::int32_t id = 0;
  std::optional<std::int32_t> user_id;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  UserId,
};

}  // namespace orv_entity::user_settings

ORV_ENTITY_TABLE(user_settings, std::make_tuple(&M::id, &M::user_id))
