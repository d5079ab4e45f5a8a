#pragma once
// Stored setups and their list row (also the list row of recipes).

#include "orv_entity/setup_table.hpp"

namespace orv_entity::setup {

struct ModelSmall {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<Timestamp> timestamp;
  bool public_ = false;  // always present: a NULL fails the read
  std::optional<std::int32_t> user_id;
  bool operator==(const ModelSmall&) const = default;
};

// id, name, description, timestamp, public, user_id.
std::span<const ColumnDef> small_columns();

}  // namespace orv_entity::setup

template <>
struct orv_entity::ModelInfo<orv_entity::setup::ModelSmall> {
  using M = orv_entity::setup::ModelSmall;
  static constexpr auto fields = std::make_tuple(&M::id, &M::name, &M::description, &M::timestamp, &M::public_,
                                                 &M::user_id);
  static std::span<const ColumnDef> columns() { return orv_entity::setup::small_columns(); }
};
