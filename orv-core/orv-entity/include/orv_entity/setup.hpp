#pragma once
// Stored setups and their list row (also the list row of recipes).

#include "orv_entity/setup_table.hpp"

namespace orv_entity::setup {

// The document columns, public always present: a NULL fails the read.
struct ModelSmall {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<Timestamp> timestamp;
  bool public_ = false;
  std::optional<std::int32_t> user_id;
  bool operator==(const ModelSmall&) const = default;
};

}  // namespace orv_entity::setup

template <>
struct orv_entity::ModelInfo<orv_entity::setup::ModelSmall> {
  static constexpr auto fields = document_row_fields<orv_entity::setup::ModelSmall>();
  static std::span<const ColumnDef> columns() { return document_row_columns(); }
};
