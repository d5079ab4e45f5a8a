#pragma once
// Stored setups, layouts and recipes: fresh change sets, filling them from a
// source, insertion, name tests and loading by id.
//
// A source of a table is any type with an overload
//   void update_setup_model(const Source&, orv_entity::setup::ActiveModel&)
// (likewise update_layout_model, update_recipe_model), found by lookup.

#include <optional>
#include <string>

#include "orv_entity/crud.hpp"
#include "orv_entity/layout.hpp"
#include "orv_entity/recipe.hpp"
#include "orv_entity/setup.hpp"

namespace orv_app_lib::db {

namespace detail {
// Sets the slot when the source has a value; otherwise leaves its state.
template <class AM, class C, class T>
void copy_present(AM& am, C column, const std::optional<T>& v) {
  if (v) am.set(column, orv_entity::detail::to_value(v));
}
}  // namespace detail

namespace setup {
using orv_entity::setup::ActiveModel;
using orv_entity::setup::Model;
// Timestamp set to now, every other slot not set.
ActiveModel create();
// The copy rules of a stored row (also an uploaded one).
void update_setup_model(const Model& source, ActiveModel& am);
template <class S>
orv_entity::DbResult<Model> create_setup(const orv_entity::DatabaseConnection& db, const S& source,
                                         std::int32_t owner) {
  auto am = create();
  update_setup_model(source, am);
  am.set(orv_entity::setup::Column::UserId, owner);  // the caller's owner, never the source's
  return orv_entity::insert(db, am);
}
// Inserts a setup whose documents come as their stored texts (the source's
// own documents are not used); the new row's id. The row is not read back.
orv_entity::DbResult<std::int64_t> create_setup_texts(const orv_entity::DatabaseConnection& db, const Model& source,
                                                      std::optional<std::string> setup,
                                                      std::optional<std::string> sandbox_data, std::int32_t owner);
orv_entity::DbResult<bool> setup_exists(const orv_entity::DatabaseConnection& db,
                                        const std::optional<std::string>& name, std::int32_t user_id);
orv_entity::DbResult<std::optional<Model>> get_setup_by_id(const orv_entity::DatabaseConnection& db, std::int32_t id);
// The list columns of a select on "setup": id, name, description, timestamp, public, user_id.
std::string to_model_small();
}  // namespace setup

namespace layout {
using orv_entity::layout::ActiveModel;
using orv_entity::layout::Model;
ActiveModel create();
void update_layout_model(const Model& source, ActiveModel& am);
template <class S>
orv_entity::DbResult<Model> create_layout(const orv_entity::DatabaseConnection& db, const S& source,
                                          std::int32_t owner) {
  auto am = create();
  update_layout_model(source, am);
  am.set(orv_entity::layout::Column::UserId, owner);  // the caller's owner, never the source's
  return orv_entity::insert(db, am);
}
orv_entity::DbResult<bool> layout_exists(const orv_entity::DatabaseConnection& db,
                                         const std::optional<std::string>& name, std::int32_t user_id);
orv_entity::DbResult<std::optional<Model>> get_layout_by_id(const orv_entity::DatabaseConnection& db, std::int32_t id);
std::string to_model_small();
}  // namespace layout

namespace recipe {
using orv_entity::recipe::ActiveModel;
using orv_entity::recipe::Model;
ActiveModel create();
// Never writes the recipe's layout column.
void update_recipe_model(const Model& source, ActiveModel& am);
template <class S>
orv_entity::DbResult<Model> create_recipe(const orv_entity::DatabaseConnection& db, const S& source,
                                          std::int32_t owner) {
  auto am = create();
  update_recipe_model(source, am);
  am.set(orv_entity::recipe::Column::UserId, owner);  // the caller's owner, never the source's
  return orv_entity::insert(db, am);
}
orv_entity::DbResult<bool> recipe_exists(const orv_entity::DatabaseConnection& db,
                                         const std::optional<std::string>& name, std::int32_t user_id);
orv_entity::DbResult<std::optional<Model>> get_recipe_by_id(const orv_entity::DatabaseConnection& db, std::int32_t id);
std::string to_model_small();
}  // namespace recipe

}  // namespace orv_app_lib::db
