/*
 * Declares the full row of a recorded value and registers its members.
 */
#pragma once
// Table "recordable".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/table.hpp"

namespace orv_entity::recordable {

struct Model {
  std::int32_t id = 0;
  std::optional<std::uint8_t> device_id;
  std::optional<std::int32_t> user_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> timestamp;
  std::optional<Json> value;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  DeviceId,
  UserId,
  Name,
  Timestamp,
  Value,
};

}  // namespace orv_entity::recordable

// Same order as Column: ModelInfo lists fields in column order, so a new member must take the same
// position in both.
ORV_ENTITY_TABLE(recordable, std::make_tuple(&M::id, &M::device_id, &M::user_id, &M::name, &M::timestamp, &M::value))
