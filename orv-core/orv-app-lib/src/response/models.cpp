/*
 * Answers the requests that read and save a user's stored data: setups, layouts, recipes, log
 * events, info, permissions and settings. Setups, layouts and recipes share one set of templates,
 * each driven by a constant DocumentKind that holds what differs between them. A list or save
 * request takes the user and the kind from the request path, turns the user into a 32-bit row
 * owner and then picks the template instance or list function. A save first refuses a name in use
 * unless forced, then may overlay the payload with live in-memory state, and last updates or
 * inserts one row.
 */
#include "orv_app_lib/response/models.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/db/documents.hpp"
#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/response/recipe_logs.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/data_row.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/response.hpp"
#include "orv_app_lib/web/users.hpp"
#include "orv_entity/crud.hpp"

namespace orv_app_lib::response {

namespace models = web::users::models;
using common::types::user::UserId;
using error::Error;
using error::ResponseError;
using models::SaveUsersModelRequestPayload;
using models::UserModel;
using orv_entity::DatabaseConnection;
using web::request::render::json;

namespace {

// Row owners are signed 32-bit columns, so 2147483647 is the largest user number that can own a
// row.
constexpr std::uint64_t kMaxOwner = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// The row owner of a path user: none for the lab and numbers beyond 32 bits.
std::optional<std::int32_t> owner_of(const UserId& user) {
  // The range test must come before the cast: 2147483647 passes, while 2147483648 would not fit
  // the signed type and gives none instead.
  if (user.is_lab() || user.number() > kMaxOwner) return std::nullopt;
  return static_cast<std::int32_t>(user.number());
}

// One stored kind: its table (also the word of its messages), the reply of
// its list, and its persistence operations.
template <class M, class Row, class ListPage>
struct DocumentKind {
  using Model = M;
  using Active = orv_entity::ActiveModel<M>;
  using Page = ListPage;
  // Goes into the SQL as the table name, so it has to match the database; with an "s" added it
  // also makes the plural in the list messages.
  std::string_view table;
  // The owner column that save() sets itself on a new row.
  typename Active::Column user_id_column;
  // Reads one page of the owner's rows; Row is the reduced model of the list, not the full Model
  // that fetch() reads.
  db::OpResult<db::Page<Row>> (*list)(const DatabaseConnection&, std::int32_t owner, const db::Query&);
  // Pointer to the payload's member function that writes its fields into the active model; save()
  // calls it for updates and for creates alike.
  void (SaveUsersModelRequestPayload::*apply)(Active&) const;

  // "Setup" for "setup".
  std::string word() const {
    // Needs a non-empty table name that starts with a lower-case ASCII letter, since the first
    // letter is shifted by plain arithmetic: 's' (115) - 'a' (97) + 'A' (65) gives 83, 'S'.
    std::string w(table);
    w.front() = static_cast<char>(w.front() - 'a' + 'A');
    return w;
  }
};

constexpr DocumentKind<orv_entity::setup::Model, orv_entity::setup::ModelSmall, web::users::GetUserSetupsResponsePayload>
    kSetup{"setup", orv_entity::setup::Column::UserId, db::setup::get_user_setups,
           &SaveUsersModelRequestPayload::update_setup_model};
constexpr DocumentKind<orv_entity::layout::Model, orv_entity::layout::ModelSmall,
                       web::users::GetUserLayoutsResponsePayload>
    kLayout{"layout", orv_entity::layout::Column::UserId, db::layout::get_user_layouts,
            &SaveUsersModelRequestPayload::update_layout_model};
// The rows of the recipe list are of the setup's small model; only the single-document type is the
// recipe's own.
constexpr DocumentKind<orv_entity::recipe::Model, orv_entity::setup::ModelSmall,
                       web::users::GetUserRecipesResponsePayload>
    kRecipe{"recipe", orv_entity::recipe::Column::UserId, db::recipe::get_user_recipes,
            &SaveUsersModelRequestPayload::update_recipe_model};

// Reads one document by id, whoever owns it, and then decides whether the viewer may see it. A
// missing row and a row hidden from the viewer give the same 200 reply without data, so the answer
// does not tell them apart; only a failed query is an error.
template <class K>
HandlerResult fetch(const K& kind, const web::Request& req, const DatabaseConnection& db, std::int32_t id,
                    const web::auth::User& viewer) {
  auto row = db::get_document_by_id<typename K::Model>(db, id);
  if (!row) return orv_util::err(Error::generic("error fetching " + std::string(kind.table)));
  std::optional<typename K::Model> m = std::move(*row);
  // A row stays visible when it is public, when the viewer owns it or when the viewer is an
  // administrator. An unset public flag counts as private, because only true passes the first
  // test.
  if (m && m->public_ != true && m->user_id != viewer.id && !viewer.is_admin) m.reset();
  const std::string message = "successfully fetched user " + std::string(kind.table);
  if (!m) return json(req, web::success_message(message), 200);
  return json(req, web::success_data(web::RawJson{orv_entity::to_json_text(*m)}, message), 200);
}

// Builds the reply shared by the paged lists. P must have a `list` that takes the page's rows and
// a `pagination` block; the rows are moved out, so the page is taken by value.
template <class P, class Row>
HandlerResult list_reply(const web::Request& req, db::Page<Row> page, const std::string& message) {
  P p;
  p.list = std::move(page.rows);
  p.pagination = web::pagination::PaginationResponsePayload::from_params(page.info);
  return json(req, web::success_data(std::move(p), message), 200);
}

// A page without rows is still a success with an empty list; an error comes only from a failed
// query, and its text leaves out the database's own message.
template <class K>
HandlerResult list_documents(const K& kind, const web::Request& req, const DatabaseConnection& db, std::int32_t owner,
                             const db::PaginationRequestQuery& q) {
  auto page = kind.list(db, owner, std::optional(q));
  if (!page) return orv_util::err(Error::generic("error fetching " + std::string(kind.table) + "s"));
  return list_reply<typename K::Page>(req, std::move(*page),
                                      "successfully fetched user " + std::string(kind.table) + "s");
}

// Selects only the columns of the small user model, so other columns of the row never reach the
// reply. An owner without a row is no error: the payload then holds an empty value.
HandlerResult list_info(const web::Request& req, const DatabaseConnection& db, std::int32_t owner) {
  const std::string sql = "SELECT " + orv_entity::column_list<orv_entity::user::ModelSmall>("user") +
                          " FROM \"user\" WHERE \"user\".\"id\" = ? LIMIT 1";
  const orv_entity::Value params[] = {owner};
  auto row = orv_entity::select_one<orv_entity::user::ModelSmall>(db, sql, params);
  if (!row) return orv_util::err(Error::generic("error fetching user info"));
  web::users::GetUserInfoResponsePayload p{std::move(*row)};
  return json(req, web::success_data(std::move(p), "successfully fetched user info"), 200);
}

// Unlike the document lists, this puts the database error's debug text into the error it returns.
HandlerResult list_permissions(const web::Request& req, const DatabaseConnection& db, std::int32_t owner) {
  auto row = db::user::permissions::get_or_create_user_permissions(db, owner);
  if (!row)
    return orv_util::err(
        Error::generic("error fetching user permissions: " + db::db_error(std::move(row).error()).debug()));
  return json(req,
              web::success_data(web::data_row::UserPermissionsData::from(std::move(*row)),
                                "successfully fetched user permissions"),
              200);
}

HandlerResult list_settings(const web::Request& req, const DatabaseConnection& db, std::int32_t owner) {
  auto row = db::user::settings::get_or_create_user_settings(db, owner);
  if (!row)
    return orv_util::err(
        Error::generic("error fetching user settings: " + db::db_error(std::move(row).error()).debug()));
  return json(req, web::success_data(web::data_row::UserSettingsData{}, "successfully fetched user settings"), 200);
}

HandlerResult list_events(const web::Request& req, const DatabaseConnection& db, std::int32_t owner,
                          const db::PaginationRequestQuery& q) {
  auto page = db::user::get_user_log_events_from_db(db, owner, std::optional(q));
  if (!page) return orv_util::err(Error::generic("error fetching user log events: " + page.error().debug()));
  return list_reply<web::users::GetUserLogEventsResponsePayload>(req, std::move(*page),
                                                                 "successfully fetched user log events");
}

// The first row of the kind with this key and owner.
template <class K>
orv_entity::DbResult<std::optional<typename K::Model>> find_owned(const K& kind, const DatabaseConnection& db,
                                                                  std::string_view column, orv_entity::Value key,
                                                                  std::int32_t owner) {
  // Table and column names cannot be bound as parameters, so they are quoted into the text, while
  // key and owner are bound. The order of `params` must follow the two question marks: key first,
  // then owner.
  const std::string t = orv_entity::quote_ident(kind.table);
  const std::string sql = "SELECT " + orv_entity::column_list<typename K::Model>(kind.table) + " FROM " + t +
                          " WHERE " + t + "." + orv_entity::quote_ident(column) + " = ? AND " + t +
                          ".\"user_id\" = ? LIMIT 1";
  const orv_entity::Value params[] = {std::move(key), owner};
  return orv_entity::select_one<typename K::Model>(db, sql, params);
}

// Chooses between update and insert. A model id must name a row of this owner, else the save ends
// with RecordNotFound and nothing is created. Without an id, a forced save with a name updates the
// owner's row of that name if there is one. Every other case inserts a new row.
template <class K>
HandlerResult save(const K& kind, const web::Request& req, const DatabaseConnection& db,
                   SaveUsersModelRequestPayload body, std::optional<std::int32_t> model_id,
                   std::optional<std::int32_t> owner, const web::auth::User& caller) {
  if (!owner) return orv_util::err(Error(ResponseError::InvalidRequestContent));
  // Only an administrator hands a row to another owner.
  if (!caller.is_admin) body.user_id.reset();

  // Stays empty when a new row is to be inserted.
  std::optional<typename K::Model> target;
  if (model_id) {
    auto row = ORV_TRY_DB(find_owned(kind, db, "id", *model_id, *owner));
    if (!row) return orv_util::err(Error(ResponseError::RecordNotFound));
    target = std::move(*row);
  } else if (body.name && body.force) {
    auto row = ORV_TRY_DB(find_owned(kind, db, "name", *body.name, *owner));
    if (row) target = std::move(*row);
  }

  // The update starts from the stored row and lays the payload over it. An administrator's
  // `user_id` is still in the payload here, which is how a row can change its owner.
  if (target) {
    auto am = K::Active::from_model(*target);
    (body.*kind.apply)(am);
    ORV_TRY_DB(orv_entity::update(db, am));
  } else {
    // A create, also for a forced save under a name the user does not use yet.
    body.user_id = *owner;
    auto am = db::new_document<typename K::Model>();
    (body.*kind.apply)(am);
    // Set after the payload has been applied, so the owner from the path has the last word on a
    // new row, for an administrator too.
    am.set(kind.user_id_column, *owner);
    ORV_TRY_DB(orv_entity::insert(db, am));
  }
  return json(req, web::success_message("successfully saved user " + kind.word() + ": " + body.name.value_or("")), 200);
}

// The refusal of a name the owner already uses; none when it is free.
template <class K>
orv_util::Result<std::optional<web::Response>, Error> refuse_used_name(const K& kind, const web::Request& req,
                                                                       const DatabaseConnection& db,
                                                                       const SaveUsersModelRequestPayload& body,
                                                                       std::int32_t owner) {
  // Three outcomes leave here: an error when the query fails, an empty optional when the name is
  // free, and a finished 400 reply when it is taken, such as "Setup with name A already exists."
  const bool used = ORV_TRY_DB(db::document_exists<typename K::Model>(db, body.name, owner));
  if (!used) return std::optional<web::Response>{};
  web::JSONResponse<> r;
  r.message = kind.word() + " with name " + body.name.value_or("") + " already exists.";
  r.error = web::JSONResponseError<>{ResponseError::RecordExists, std::nullopt};
  r.status = web::JSONResponseStatus::Error;
  return std::optional<web::Response>(ORV_TRY(json(req, r, 400)));
}

}  // namespace

// The refusal is an ordinary result with status 400, not an error value, so callers return it
// directly.
HandlerResult invalid_model_response(const web::Request& req) {
  web::JSONResponse<> r;
  r.message = "invalid model";
  r.error = web::JSONResponseError<>{ResponseError::InvalidModel, std::string("invalid model")};
  r.status = web::JSONResponseStatus::Error;
  return json(req, r, 400);
}

// This and the next two functions only bind fetch() to a kind; the id comes from the caller, and
// the visibility rule is applied in fetch().
HandlerResult get_setup(const web::Request& req, const DatabaseConnection& db, std::int32_t id,
                        const web::auth::User& viewer) {
  return fetch(kSetup, req, db, id, viewer);
}
HandlerResult get_layout(const web::Request& req, const DatabaseConnection& db, std::int32_t id,
                         const web::auth::User& viewer) {
  return fetch(kLayout, req, db, id, viewer);
}
HandlerResult get_recipe(const web::Request& req, const DatabaseConnection& db, std::int32_t id,
                         const web::auth::User& viewer) {
  return fetch(kRecipe, req, db, id, viewer);
}

// Dispatches a list request by the kind in its path. A path that cannot be read is answered before
// a database connection is asked for.
HandlerResult get_users_models(const web::Request& req, const db::PaginationRequestQuery& query,
                               const state::AppState& state) {
  auto path = models::get_user_id_and_model(req);
  if (!path) return models::handle_bad_request(req, path.error().code());
  const auto [user, kind] = *path;
  auto db = ORV_TRY(web::request::db::db(req));
  if (kind == UserModel::RecipeLogs)  // also the lab's
    return recipe_logs::get_user_log_files(user, std::optional(query), req, *state.settings());
  // From here on the kinds need a row owner, which the lab does not have. Recipe logs are files
  // found by the user's text form, so they are handled above this check.
  const auto owner = owner_of(user);
  if (!owner) return orv_util::err(Error(ResponseError::InvalidRequestContent));
  switch (kind) {
    case UserModel::Setups: return list_documents(kSetup, req, db, *owner, query);
    case UserModel::Layouts: return list_documents(kLayout, req, db, *owner, query);
    case UserModel::Recipes: return list_documents(kRecipe, req, db, *owner, query);
    case UserModel::LogEvents: return list_events(req, db, *owner, query);
    case UserModel::Info: return list_info(req, db, *owner);
    case UserModel::Permissions: return list_permissions(req, db, *owner);
    // Takes every kind not listed above, so a new UserModel value would be answered with settings
    // until it gets its own case.
    default: return list_settings(req, db, *owner);
  }
}

// Saves one setup, layout or recipe. The order matters: the name check uses the payload as it was
// sent, then live state may replace parts of it, and only then is it moved into save().
HandlerResult save_users_model(const web::Request& req, SaveUsersModelRequestPayload body, const state::AppState& state,
                               const web::auth::User& caller) {
  auto path = models::get_user_id_and_model_and_model_id(req);
  if (!path) return models::handle_bad_request(req, path.error().code());
  const auto [user, kind, model_id] = *path;
  auto db = ORV_TRY(web::request::db::db(req));
  const bool stored = kind == UserModel::Setups || kind == UserModel::Layouts || kind == UserModel::Recipes;
  const auto owner = owner_of(user);

  // Force skips the name check, so that a save under a used name reaches save() and updates that
  // row. The two tests inside are needed first, because the check below picks a table by kind and
  // dereferences the owner. A forced request meets the same refusals later, in save() or in the
  // default case.
  if (!body.force) {
    if (!stored) return invalid_model_response(req);
    if (!owner) return orv_util::err(Error(ResponseError::InvalidRequestContent));
    auto refusal = ORV_TRY(kind == UserModel::Setups    ? refuse_used_name(kSetup, req, db, body, *owner)
                           : kind == UserModel::Layouts ? refuse_used_name(kLayout, req, db, body, *owner)
                                                        : refuse_used_name(kRecipe, req, db, body, *owner));
    if (refusal) return std::move(*refusal);
  }

  const auto user_text = user.to_string();
  // Setups and recipes can take their content from the live state; layouts are stored just as they
  // were sent.
  switch (kind) {
    case UserModel::Setups:
      ORV_TRY(update_payload_from_state(user_text, body, state));
      return save(kSetup, req, db, std::move(body), model_id, owner, caller);
    case UserModel::Recipes:
      ORV_TRY(update_payload_from_state(user_text, body, state));
      return save(kRecipe, req, db, std::move(body), model_id, owner, caller);
    case UserModel::Layouts: return save(kLayout, req, db, std::move(body), model_id, owner, caller);
    default: return invalid_model_response(req);
  }
}

// Replaces the payload's drawing and setup graph with those of the running session. It does so
// only when the payload asks for the current state and names a mode; otherwise it succeeds and
// leaves the payload alone. A user text that does not parse is an error in either case.
orv_util::Status<Error> update_payload_from_state(std::string_view user_id, SaveUsersModelRequestPayload& body,
                                                  const state::AppState& state) {
  auto parsed = UserId::parse(user_id);
  if (!parsed) return orv_util::err(error::to_error(common::error::Error(parsed.error())));
  const UserId user = *parsed;
  // An unset `current` counts as false. The lab as path user is left out as well, although a
  // normal user can still save the lab's state through the mode below.
  if (body.current != true || !body.mode || user.is_lab()) return orv_util::Ok{};
  // The mode decides whose state is read, not who owns the saved row: user 7 in Lab mode gets the
  // lab's drawing and graph, stored under owner 7.
  const UserId live = *body.mode == common::types::mode::Mode::Lab ? UserId::lab() : user;

  const auto user_state = state.user_state(live);  // made when missing
  const auto drawing = user_state.session().sandbox_data();
  // Without a live drawing the payload gets JSON null, so drawing data sent by the client is
  // dropped here. The setup below differs: when the graph cannot be turned into JSON, the client's
  // own setup stays.
  body.sandbox_data = drawing ? common::json::to_value(*drawing) : common::json::Json(nullptr);
  if (auto graph = user_state.setup().to_small_setup().to_json()) body.setup = std::move(*graph);
  return orv_util::Ok{};
}

}  // namespace orv_app_lib::response
