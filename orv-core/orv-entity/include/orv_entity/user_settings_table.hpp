#pragma once
// Table "user_settings".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/model.hpp"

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

// The table; no schema prefix.
extern const TableDef entity;
std::span<const ColumnDef> columns();
enum class Relation : std::uint8_t { User };
RelationDef relation_def(Relation r = Relation::User);

using ActiveModel = orv_entity::ActiveModel<Model>;

}  // namespace orv_entity::user_settings

template <>
struct orv_entity::ModelInfo<orv_entity::user_settings::Model> {
  using M = orv_entity::user_settings::Model;
  using Column = orv_entity::user_settings::Column;
  static constexpr auto fields = std::make_tuple(&M::id, &M::user_id);
  static std::span<const ColumnDef> columns() { return orv_entity::user_settings::columns(); }
  static const TableDef& table() { return orv_entity::user_settings::entity; }
};
