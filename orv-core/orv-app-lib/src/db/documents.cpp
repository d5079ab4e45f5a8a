#include "orv_app_lib/db/documents.hpp"

#include "orv_app_lib/db/error.hpp"

namespace orv_app_lib::db {
namespace {

orv_entity::DbResult<bool> exists(const orv_entity::DatabaseConnection& db, std::string_view table,
                                  const std::optional<std::string>& name, std::int32_t user_id) {
  const std::string sql = "SELECT \"id\" FROM " + orv_entity::quote_ident(table) +
                          " WHERE \"name\" = ? AND \"user_id\" = ? LIMIT 1";
  const orv_entity::Value params[] = {orv_entity::Value(name), orv_entity::Value(user_id)};
  bool found = false;
  ORV_TRY(db.query(sql, params, [&](const orv_entity::Row&) -> orv_entity::DbStatus {
    found = true;
    return orv_util::Ok{};
  }));
  return found;
}

std::string small_columns(std::string_view table) {
  return orv_entity::column_list<orv_entity::setup::ModelSmall>(table);
}

}  // namespace

namespace setup {
using C = orv_entity::setup::Column;
ActiveModel create() {
  ActiveModel am;
  am.set(C::Timestamp, timestamp());
  return am;
}
void update_setup_model(const Model& s, ActiveModel& am) {
  detail::copy_present(am, C::Name, s.name);
  detail::copy_present(am, C::Setup, s.setup);
  detail::copy_present(am, C::SandboxData, s.sandbox_data);
  detail::copy_present(am, C::Description, s.description);
  detail::copy_present(am, C::UserId, s.user_id);
  am.set(C::Public, s.public_.value_or(false));
}
orv_entity::DbResult<std::int64_t> create_setup_texts(const orv_entity::DatabaseConnection& db, const Model& source,
                                                      std::optional<std::string> setup,
                                                      std::optional<std::string> sandbox_data, std::int32_t owner) {
  auto am = create();
  update_setup_model(source, am);
  am.not_set(C::Setup);
  am.not_set(C::SandboxData);
  // A JSON column holds the value's text: the same bytes bound as text.
  if (setup) am.set(C::Setup, orv_entity::Value(std::move(*setup)));
  if (sandbox_data) am.set(C::SandboxData, orv_entity::Value(std::move(*sandbox_data)));
  am.set(C::UserId, owner);
  return orv_entity::insert_id(db, am);
}
orv_entity::DbResult<bool> setup_exists(const orv_entity::DatabaseConnection& db,
                                        const std::optional<std::string>& name, std::int32_t user_id) {
  return exists(db, "setup", name, user_id);
}
orv_entity::DbResult<std::optional<Model>> get_setup_by_id(const orv_entity::DatabaseConnection& db, std::int32_t id) {
  return orv_entity::find_one_by<Model>(db, "id", id);
}
std::string to_model_small() { return small_columns("setup"); }
}  // namespace setup

namespace layout {
using C = orv_entity::layout::Column;
ActiveModel create() {
  ActiveModel am;
  am.set(C::Timestamp, timestamp());
  return am;
}
void update_layout_model(const Model& s, ActiveModel& am) {
  detail::copy_present(am, C::Name, s.name);
  detail::copy_present(am, C::Layout, s.layout);
  detail::copy_present(am, C::Description, s.description);
  detail::copy_present(am, C::UserId, s.user_id);
  am.set(C::Public, s.public_.value_or(false));
}
orv_entity::DbResult<bool> layout_exists(const orv_entity::DatabaseConnection& db,
                                         const std::optional<std::string>& name, std::int32_t user_id) {
  return exists(db, "layout", name, user_id);
}
orv_entity::DbResult<std::optional<Model>> get_layout_by_id(const orv_entity::DatabaseConnection& db, std::int32_t id) {
  return orv_entity::find_one_by<Model>(db, "id", id);
}
std::string to_model_small() { return small_columns("layout"); }
}  // namespace layout

namespace recipe {
using C = orv_entity::recipe::Column;
ActiveModel create() {
  ActiveModel am;
  am.set(C::Timestamp, timestamp());
  return am;
}
void update_recipe_model(const Model& s, ActiveModel& am) {
  detail::copy_present(am, C::Name, s.name);
  detail::copy_present(am, C::Code, s.code);
  detail::copy_present(am, C::Setup, s.setup);
  detail::copy_present(am, C::SandboxData, s.sandbox_data);
  detail::copy_present(am, C::Description, s.description);
  detail::copy_present(am, C::UserId, s.user_id);
  am.set(C::Public, s.public_.value_or(false));
}
orv_entity::DbResult<bool> recipe_exists(const orv_entity::DatabaseConnection& db,
                                         const std::optional<std::string>& name, std::int32_t user_id) {
  return exists(db, "recipe", name, user_id);
}
orv_entity::DbResult<std::optional<Model>> get_recipe_by_id(const orv_entity::DatabaseConnection& db, std::int32_t id) {
  return orv_entity::find_one_by<Model>(db, "id", id);
}
std::string to_model_small() { return small_columns("recipe"); }
}  // namespace recipe

}  // namespace orv_app_lib::db
