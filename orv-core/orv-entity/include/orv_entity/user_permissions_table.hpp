#pragma once
// Table "user_permissions".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/model.hpp"

namespace orv_entity::user_permissions {

struct Model {
  std::int32_t id = 0;
  std::optional<bool> can_update_application;
  std::optional<bool> can_modify_hub_datetime;
  std::optional<bool> can_delete_recipe_logs;
  std::optional<bool> can_download_recipe_logs;
  std::optional<bool> can_modify_recipes;
  std::optional<bool> can_modify_libraries;
  std::optional<std::int32_t> user_id;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  CanUpdateApplication,
  CanModifyHubDatetime,
  CanDeleteRecipeLogs,
  CanDownloadRecipeLogs,
  CanModifyRecipes,
  CanModifyLibraries,
  UserId,
};

// The table; no schema prefix.
extern const TableDef entity;
std::span<const ColumnDef> columns();
enum class Relation : std::uint8_t { User };
RelationDef relation_def(Relation r = Relation::User);

using ActiveModel = orv_entity::ActiveModel<Model>;

}  // namespace orv_entity::user_permissions

template <>
struct orv_entity::ModelInfo<orv_entity::user_permissions::Model> {
  using M = orv_entity::user_permissions::Model;
  using Column = orv_entity::user_permissions::Column;
  static constexpr auto fields = std::make_tuple(&M::id, &M::can_update_application, &M::can_modify_hub_datetime,
                                                 &M::can_delete_recipe_logs, &M::can_download_recipe_logs,
                                                 &M::can_modify_recipes, &M::can_modify_libraries, &M::user_id);
  static std::span<const ColumnDef> columns() { return orv_entity::user_permissions::columns(); }
  static const TableDef& table() { return orv_entity::user_permissions::entity; }
};
