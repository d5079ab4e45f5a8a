#pragma once
// Stored layouts and their list row.

#include "orv_entity/layout_table.hpp"
#include "orv_entity/setup.hpp"

namespace orv_entity::layout {

struct ModelSmall {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<Timestamp> timestamp;
  std::optional<bool> public_;
  std::optional<std::int32_t> user_id;
  bool operator==(const ModelSmall&) const = default;
};

}  // namespace orv_entity::layout

template <>
struct orv_entity::ModelInfo<orv_entity::layout::ModelSmall> {
  using M = orv_entity::layout::ModelSmall;
  static constexpr auto fields = std::make_tuple(&M::id, &M::name, &M::description, &M::timestamp, &M::public_,
                                                 &M::user_id);
  static std::span<const ColumnDef> columns() { return orv_entity::setup::small_columns(); }
};
