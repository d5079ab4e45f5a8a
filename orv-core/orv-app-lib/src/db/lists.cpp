/*
 * Turns list requests for users, their log events, setups, layouts and recipes into specs for
 * run_list. The getters take the same path: a sort key is mapped to a column enumerator,
 * parse_params adds the paging, a select and a matching count are assembled, and run_list executes
 * both. The three document kinds share one template, documents, which covers a user's list and the
 * public one. Sort keys from a request reach the SQL only as enumerators, never as text.
 */
#include "orv_app_lib/db/lists.hpp"

#include "list_query.hpp"
#include "orv_app_lib/db/documents.hpp"

namespace orv_app_lib::db {
namespace {

// The enumerator serves directly as an index into the model's columns, so the order of Column must
// match that of columns(). M has to be the model that owns the enum, which is why callers name the
// full model beside the smaller row type. Quoting also keeps a table called user from being read
// as an SQL keyword.
template <class M, class C>
std::string qualified(std::string_view table, C column) {
  return orv_entity::quote_ident(table) + "." +
         orv_entity::quote_ident(orv_entity::ModelInfo<M>::columns()[static_cast<std::size_t>(column)].name);
}

// A list of stored documents, of one user or the public ones.
template <class Row, class M, class C>
OpResult<Page<Row>> documents(const orv_entity::DatabaseConnection& db, std::string_view table,
                              std::optional<std::int32_t> user_id, const PaginationParams<C>& p, const Query& q) {
  detail::ListSpec spec;
  const std::string t(table);
  // A present user_id selects that user's rows, public or not; an absent one selects the rows
  // whose public column is true. For table setup and user 7 the select ends in WHERE
  // "setup"."user_id" = ? with 7 bound.
  const char* filter = user_id ? "user_id" : "public";
  spec.select = "SELECT " + orv_entity::column_list<Row>(table) + " FROM " + orv_entity::quote_ident(t) + " WHERE " +
                orv_entity::quote_ident(t) + "." + orv_entity::quote_ident(filter) + " = ?";
  const orv_entity::Value v = user_id ? orv_entity::Value(*user_id) : orv_entity::Value(true);
  spec.params = {v};
  spec.order_column = qualified<M>(table, p.sort_column);
  spec.count = detail::count_sql(t, t + "_id", "? = " + t + "." + filter);
  // The count gets its own list with just the filter value, because run_list appends limit and
  // offset to params.
  spec.count_params = {v};
  // The requested key is passed on as given for the page info, even where sorting fell back to the
  // default column.
  return detail::run_list<Row>(db, std::move(spec), p, q ? q->sort_key : std::nullopt);
}

}  // namespace

namespace user {
using UC = orv_entity::user::Column;
using LC = orv_entity::log_event::Column;

// An empty optional compares unequal to any string, so a missing key falls back like an unknown
// one, here to Username.
UC extract_user_sort_key(const std::optional<std::string>& key) { return key == "role" ? UC::Role : UC::Username; }
LC extract_log_event_sort_key(const std::optional<std::string>& key) {
  if (key == "event") return LC::Event;
  if (key == "detail") return LC::Detail;
  return LC::Timestamp;
}
// A missing query is treated as a query without a sort key, so the default column applies.
PaginationParams<UC> parse_user_query_params(const Query& q) {
  return parse_params(q, extract_user_sort_key(q ? q->sort_key : std::nullopt));
}
PaginationParams<LC> parse_log_event_query_params(const Query& q) {
  return parse_params(q, extract_log_event_sort_key(q ? q->sort_key : std::nullopt));
}

OpResult<Page<orv_entity::user::ModelSmall>> get_users(const orv_entity::DatabaseConnection& db, const Query& q) {
  const auto p = parse_user_query_params(q);
  detail::ListSpec spec;
  // There is no filter, so params starts empty and holds just the limit and offset when the select
  // runs.
  spec.select = "SELECT " + orv_entity::column_list<orv_entity::user::ModelSmall>("user") + " FROM \"user\"";
  spec.order_column = qualified<orv_entity::user::Model>("user", p.sort_column);
  spec.count = detail::count_sql("user", "user_id", "");
  return detail::run_list<orv_entity::user::ModelSmall>(db, std::move(spec), p, q ? q->sort_key : std::nullopt);
}

OpResult<Page<orv_entity::log_event::Model>> get_user_log_events_from_db(const orv_entity::DatabaseConnection& db,
                                                                         std::int32_t user_id, const Query& q) {
  const auto p = parse_log_event_query_params(q);
  detail::ListSpec spec;
  spec.select = "SELECT " + orv_entity::column_list<orv_entity::log_event::Model>("log_event") +
                " FROM \"log_event\" WHERE \"log_event\".\"user_id\" = ?";
  // The id is bound once per statement. The select's condition and the count's must stay
  // equivalent, or the number of pages would not fit the rows.
  spec.params = {user_id};
  spec.order_column = qualified<orv_entity::log_event::Model>("log_event", p.sort_column);
  spec.count = detail::count_sql("log_event", "log_event", "? = log_event.user_id");
  spec.count_params = {user_id};
  return detail::run_list<orv_entity::log_event::Model>(db, std::move(spec), p, q ? q->sort_key : std::nullopt);
}
}  // namespace user

namespace setup {
using C = orv_entity::setup::Column;
// Only name is singled out; other keys end at the Timestamp column.
C extract_setup_sort_key(const std::optional<std::string>& key) { return key == "name" ? C::Name : C::Timestamp; }
PaginationParams<C> parse_setup_query_params(const Query& q) {
  return parse_params(q, extract_setup_sort_key(q ? q->sort_key : std::nullopt));
}
OpResult<Page<orv_entity::setup::ModelSmall>> get_user_setups(const orv_entity::DatabaseConnection& db,
                                                              std::int32_t user_id, const Query& q) {
  return documents<orv_entity::setup::ModelSmall, orv_entity::setup::Model>(db, "setup", user_id,
                                                                            parse_setup_query_params(q), q);
}
// Passing nullopt in place of a user id is what switches documents to the public filter.
OpResult<Page<orv_entity::setup::ModelSmall>> get_public_setups_from_db(const orv_entity::DatabaseConnection& db,
                                                                        const Query& q) {
  return documents<orv_entity::setup::ModelSmall, orv_entity::setup::Model>(db, "setup", std::nullopt,
                                                                            parse_setup_query_params(q), q);
}
}  // namespace setup

namespace layout {
using C = orv_entity::layout::Column;
C extract_layout_sort_key(const std::optional<std::string>& key) { return key == "name" ? C::Name : C::Timestamp; }
PaginationParams<C> parse_layout_query_params(const Query& q) {
  return parse_params(q, extract_layout_sort_key(q ? q->sort_key : std::nullopt));
}
OpResult<Page<orv_entity::layout::ModelSmall>> get_user_layouts(const orv_entity::DatabaseConnection& db,
                                                                std::int32_t user_id, const Query& q) {
  return documents<orv_entity::layout::ModelSmall, orv_entity::layout::Model>(db, "layout", user_id,
                                                                              parse_layout_query_params(q), q);
}
OpResult<Page<orv_entity::layout::ModelSmall>> get_public_layouts_from_db(const orv_entity::DatabaseConnection& db,
                                                                          const Query& q) {
  return documents<orv_entity::layout::ModelSmall, orv_entity::layout::Model>(db, "layout", std::nullopt,
                                                                              parse_layout_query_params(q), q);
}
}  // namespace layout

namespace recipe {
using C = orv_entity::recipe::Column;
C extract_recipe_sort_key(const std::optional<std::string>& key) { return key == "name" ? C::Name : C::Timestamp; }
PaginationParams<C> parse_recipe_query_params(const Query& q) {
  return parse_params(q, extract_recipe_sort_key(q ? q->sort_key : std::nullopt));
}
// Rows are read into the setup's small model, so the recipe table must offer the columns that
// model lists. Sorting still goes by the recipe model's own columns.
OpResult<Page<orv_entity::setup::ModelSmall>> get_user_recipes(const orv_entity::DatabaseConnection& db,
                                                               std::int32_t user_id, const Query& q) {
  return documents<orv_entity::setup::ModelSmall, orv_entity::recipe::Model>(db, "recipe", user_id,
                                                                             parse_recipe_query_params(q), q);
}
OpResult<Page<orv_entity::setup::ModelSmall>> get_public_recipes_from_db(const orv_entity::DatabaseConnection& db,
                                                                         const Query& q) {
  return documents<orv_entity::setup::ModelSmall, orv_entity::recipe::Model>(db, "recipe", std::nullopt,
                                                                             parse_recipe_query_params(q), q);
}
}  // namespace recipe

}  // namespace orv_app_lib::db
