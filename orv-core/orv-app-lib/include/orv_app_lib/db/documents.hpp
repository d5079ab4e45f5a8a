#pragma once
// Stored setups, layouts and recipes, one set of operations for the three
// tables, chosen by the row record M (orv_entity::setup::Model,
// orv_entity::layout::Model or orv_entity::recipe::Model): fresh change sets,
// filling them from a stored row, insertion, name tests and loading by id.

#include <optional>
#include <string>
#include <type_traits>

#include "orv_app_lib/db/error.hpp"
#include "orv_entity/crud.hpp"
#include "orv_entity/layout.hpp"
#include "orv_entity/recipe.hpp"
#include "orv_entity/setup.hpp"

namespace orv_app_lib::db {

// Timestamp set to now, every other slot not set.
template <class M>
orv_entity::ActiveModel<M> new_document() {
  orv_entity::ActiveModel<M> am;
  am.set(orv_entity::ModelInfo<M>::Column::Timestamp, timestamp());
  return am;
}

// The copy rules of a stored row (also an uploaded one): its name, its own
// documents, description and user_id where present; public, false when
// absent. The id, the timestamp and a recipe's layout are never copied.
template <class M>
void copy_document(const M& source, orv_entity::ActiveModel<M>& am) {
  using C = typename orv_entity::ModelInfo<M>::Column;
  const auto at = [](C c) { return static_cast<std::size_t>(c); };
  orv_entity::for_each_field(source, [&](std::size_t i, const auto& f) {
    if constexpr (orv_entity::detail::is_optional<std::decay_t<decltype(f)>>::value) {
      const bool copied = (i >= at(C::Name) && i < at(C::Timestamp)) || i == at(C::UserId);
      if (copied && f) am.set(static_cast<C>(i), orv_entity::detail::to_value(f));
    }
  });
  am.set(C::Public, source.public_.value_or(false));
}

// Inserts a copy of the source under the caller's owner (never the source's).
template <class M>
orv_entity::DbResult<M> create_document(const orv_entity::DatabaseConnection& db, const M& source, std::int32_t owner) {
  auto am = new_document<M>();
  copy_document(source, am);
  am.set(orv_entity::ModelInfo<M>::Column::UserId, owner);
  return orv_entity::insert(db, am);
}

namespace detail {
orv_entity::DbResult<bool> document_exists(const orv_entity::DatabaseConnection& db, std::string_view table,
                                           const std::optional<std::string>& name, std::int32_t user_id);
}  // namespace detail

// Whether the user holds a row of that name (byte for byte); none matches no row.
template <class M>
orv_entity::DbResult<bool> document_exists(const orv_entity::DatabaseConnection& db,
                                           const std::optional<std::string>& name, std::int32_t user_id) {
  return detail::document_exists(db, orv_entity::ModelInfo<M>::table().name, name, user_id);
}

template <class M>
orv_entity::DbResult<std::optional<M>> get_document_by_id(const orv_entity::DatabaseConnection& db, std::int32_t id) {
  return orv_entity::find_one_by<M>(db, "id", id);
}

namespace setup {
// Inserts a setup whose documents come as their stored texts (the source's
// own documents are not used); the new row's id. The row is not read back.
orv_entity::DbResult<std::int64_t> create_setup_texts(const orv_entity::DatabaseConnection& db,
                                                      const orv_entity::setup::Model& source,
                                                      std::optional<std::string> setup,
                                                      std::optional<std::string> sandbox_data, std::int32_t owner);
}  // namespace setup

}  // namespace orv_app_lib::db
