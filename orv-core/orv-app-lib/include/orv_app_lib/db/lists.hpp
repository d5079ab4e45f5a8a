/*
 * Turns an optional list query into one page of rows, with the same three steps for each table:
 * sort-key text to a column, query to typed paging parameters, query to a page read from the
 * database. The list functions take the raw query, so callers need not parse it first. The parsers
 * return plain values, and only the page reads can report an error. The aliases sit in the
 * enclosing namespace so that the table namespaces below, and the system log's header, share one
 * set of paging types.
 */
#pragma once
// The paged lists of users, a user's audit events and stored documents.

#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/web/paging.hpp"
#include "orv_entity/layout.hpp"
#include "orv_entity/log_event_table.hpp"
#include "orv_entity/recipe.hpp"
#include "orv_entity/setup.hpp"
#include "orv_entity/user.hpp"

namespace orv_app_lib::db {
// The list query and paging records are the web layer's.
using web::pagination::Page;
using web::pagination::PageInfo;
using web::pagination::PaginationParams;
using web::pagination::PaginationRequestQuery;
using web::pagination::parse_params;
using web::pagination::SortOrder;
using Query = std::optional<PaginationRequestQuery>;
}  // namespace orv_app_lib::db

namespace orv_app_lib::db::user {
// The key may be absent, yet the result is a plain column, so there is no "no sort" or "bad key"
// outcome for a caller to handle.
orv_entity::user::Column extract_user_sort_key(const std::optional<std::string>& key);
orv_entity::log_event::Column extract_log_event_sort_key(const std::optional<std::string>& key);
// The parameters carry the table's own column type, so those parsed for users cannot be passed
// where audit event columns are expected.
PaginationParams<orv_entity::user::Column> parse_user_query_params(const Query& q);
PaginationParams<orv_entity::log_event::Column> parse_log_event_query_params(const Query& q);
OpResult<Page<orv_entity::user::ModelSmall>> get_users(const orv_entity::DatabaseConnection& db, const Query& q);
// Gives whole event rows, unlike the other lists here, which use a small record.
OpResult<Page<orv_entity::log_event::Model>> get_user_log_events_from_db(const orv_entity::DatabaseConnection& db,
                                                                         std::int32_t user_id, const Query& q);
}  // namespace orv_app_lib::db::user

namespace orv_app_lib::db::setup {
orv_entity::setup::Column extract_setup_sort_key(const std::optional<std::string>& key);
PaginationParams<orv_entity::setup::Column> parse_setup_query_params(const Query& q);
OpResult<Page<orv_entity::setup::ModelSmall>> get_user_setups(const orv_entity::DatabaseConnection& db,
                                                              std::int32_t user_id, const Query& q);
// Takes no user id, so the page cannot depend on who is asking.
OpResult<Page<orv_entity::setup::ModelSmall>> get_public_setups_from_db(const orv_entity::DatabaseConnection& db,
                                                                        const Query& q);
}  // namespace orv_app_lib::db::setup

namespace orv_app_lib::db::layout {
orv_entity::layout::Column extract_layout_sort_key(const std::optional<std::string>& key);
PaginationParams<orv_entity::layout::Column> parse_layout_query_params(const Query& q);
OpResult<Page<orv_entity::layout::ModelSmall>> get_user_layouts(const orv_entity::DatabaseConnection& db,
                                                                std::int32_t user_id, const Query& q);
OpResult<Page<orv_entity::layout::ModelSmall>> get_public_layouts_from_db(const orv_entity::DatabaseConnection& db,
                                                                          const Query& q);
}  // namespace orv_app_lib::db::layout

namespace orv_app_lib::db::recipe {
orv_entity::recipe::Column extract_recipe_sort_key(const std::optional<std::string>& key);
PaginationParams<orv_entity::recipe::Column> parse_recipe_query_params(const Query& q);
// Recipe pages carry the setups' small record, so a change to that type also reaches both recipe
// lists.
OpResult<Page<orv_entity::setup::ModelSmall>> get_user_recipes(const orv_entity::DatabaseConnection& db,
                                                               std::int32_t user_id, const Query& q);
OpResult<Page<orv_entity::setup::ModelSmall>> get_public_recipes_from_db(const orv_entity::DatabaseConnection& db,
                                                                         const Query& q);
}  // namespace orv_app_lib::db::recipe
