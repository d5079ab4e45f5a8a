/*
 * Lists, fetches, saves and uploads a user's setups, layouts and recipes, and fetches recipe logs.
 * The get and save handlers check the path and leave the work to the response library. Uploads go
 * through store_upload, a template whose type argument supplies the name check, the word used in
 * messages and, for layouts and recipes, the model and the insert. An upload stores the first part
 * that is not empty and then answers, so later parts of the form are not looked at.
 */
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "orv_app/api/access.hpp"
#include "orv_app/api/handlers/users_models.hpp"
#include "orv_app_lib/db/documents.hpp"
#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/response/models.hpp"
#include "orv_app_lib/web/multipart_capped.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/response/recipe_logs.hpp"
#include "orv_app_lib/state/setup_upload.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_entity/json_forms.hpp"

#include <nlohmann/json.hpp>

namespace orv_app::api::handlers::users::models {

namespace dbl = orv_app_lib::db;
namespace um = web::users::models;
namespace response = orv_app_lib::response;
using orv_app_lib::error::Error;
using orv_app_lib::error::ResponseError;
using orv_entity::DatabaseConnection;
using um::UserModel;
using web::request::render::json;

namespace {

// The local shared pointer ends with this call, so the returned raw pointer relies on another
// owner, the server's registration, to keep the state alive while the request runs.
orv_util::Result<const orv_app_lib::state::AppState*, Error> app_state(const web::Request& req) {
  auto s = req.app_data<orv_app_lib::state::AppState>();
  if (!s) return orv_util::err(Error::generic("Missing AppState"));
  return s.get();
}

// The record name of an uploaded file: the stem of its last path component
// ("/" and "\" both separate), "untitled" when there is none.
std::string record_name(std::string_view filename) {
  // For example, "C:\data\demo.v2.json" has the last component "demo.v2.json" and gives "demo.v2".
  // Trailing separators are cut first, so "dir/" gives "dir" and "///" ends as "untitled".
  std::string path(filename);
  for (char& c : path)
    if (c == '\\') c = '/';
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "untitled";
  const auto dot = last.rfind('.');
  // A dot at the very start belongs to the name: ".demo" is kept whole, as cutting there would
  // leave an empty name. Only the last extension goes.
  if (dot == std::string::npos || dot == 0) return last;
  return last.substr(0, dot);
}

// Has no model type and no create, because store_upload handles setups in a branch of its own.
struct SetupUpload {
  static constexpr std::string_view word = "setup";
  static auto exists(const DatabaseConnection& db, const std::string& name, std::int32_t owner) {
    return dbl::document_exists<orv_entity::setup::Model>(db, name, owner);
  }
};
// What store_upload asks of a type it reads as a tree: the model, the word for messages, the name
// check and the insert.
struct LayoutUpload {
  using M = orv_entity::layout::Model;
  static constexpr std::string_view word = "layout";
  static auto exists(const DatabaseConnection& db, const std::string& name, std::int32_t owner) {
    return dbl::document_exists<orv_entity::layout::Model>(db, name, owner);
  }
  static auto create(const DatabaseConnection& db, const M& m, std::int32_t owner) {
    return dbl::create_document(db, m, owner);
  }
};
struct RecipeUpload {
  using M = orv_entity::recipe::Model;
  static constexpr std::string_view word = "recipe";
  static auto exists(const DatabaseConnection& db, const std::string& name, std::int32_t owner) {
    return dbl::document_exists<orv_entity::recipe::Model>(db, name, owner);
  }
  static auto create(const DatabaseConnection& db, const M& m, std::int32_t owner) {
    return dbl::create_document(db, m, owner);
  }
};

// An upload is read into a tree of at most this many values.
constexpr std::size_t kMaxUploadValues = 1'000'000;

// Whether the JSON text holds more than `limit` values (keys not counted),
// counted without building it; malformed text is left to the reader.
bool more_values_than(std::string_view text, std::size_t limit) {
  // A parser callback that only counts, so memory use does not grow with the number of values.
  struct Count : nlohmann::json_sax<common::json::Json> {
    std::size_t n = 0, limit = 0;
    // Returning false stops the parser, so a huge text is read only up to the first value past the
    // limit. With a limit of 2, "[1,2]" counts the array, then 1, then stops at 2 with n at 3. A
    // text holding exactly the limit passes.
    bool over() { return ++n <= limit; }
    bool null() override { return over(); }
    bool boolean(bool) override { return over(); }
    bool number_integer(number_integer_t) override { return over(); }
    bool number_unsigned(number_unsigned_t) override { return over(); }
    bool number_float(number_float_t, const string_t&) override { return over(); }
    bool string(string_t&) override { return over(); }
    bool binary(binary_t&) override { return over(); }
    bool start_object(std::size_t) override { return over(); }
    // Keys keep the parser going uncounted: {"a":1} counts as two, the object and the number.
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return over(); }
    bool end_array() override { return true; }
    // Stops without throwing; the values counted up to the error are still compared with the
    // limit.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } count;
  count.limit = limit;
  // The last argument turns off the check for text after the first JSON value, which is left to
  // the reader like other malformed input.
  common::json::Json::sax_parse(text, &count, common::json::Json::input_format_t::json, false);
  return count.n > limit;
}

web::HandlerResult bad_upload(const web::Request& req, std::string message) {
  return json(req, web::error_message(std::move(message)), 400);
}

// A part is held either in memory or in a file. The file is opened in binary mode so its bytes
// come through unchanged on every platform.
orv_util::Result<std::string, Error> part_content(const web::multipart::Field& f) {
  if (!f.file) return f.text;
  std::ifstream in(f.file->path, std::ios::binary);
  if (!in) return orv_util::err(Error::generic("unable to read uploaded file"));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class K>
web::HandlerResult store_upload(const web::Request& req, const DatabaseConnection& db, std::int32_t owner) {
  // A part over the limit is never stored in full: its rest is read and dropped.
  auto form = web::multipart_body(req, kMaxUploadPart);
  if (!form) return form.error().response();
  for (const auto& part : form->fields) {
    // Checked before the size, so even an empty part without a file name refuses the form.
    if (!part.filename) return bad_upload(req, "missing file name");
    // An oversized part has had its rest dropped, so it must be refused here before its cut
    // content is taken for a whole document.
    if (part.size > kMaxUploadPart) return bad_upload(req, "file too large");
    if (part.size == 0) continue;

    // demo, demo.1, demo.1.2, ... until the user has no row of that name.
    std::string name = record_name(*part.filename);
    for (std::uint64_t n = 1;; ++n) {
      const bool used = ORV_TRY_DB(K::exists(db, name, owner));
      if (!used) break;
      name += "." + std::to_string(n);
    }

    const auto text = ORV_TRY(part_content(part));
    // A text within the size limit can still hold very many tiny values, each costing far more
    // memory in a tree than in the text, so they are counted before any model is built.
    if (more_values_than(text, kMaxUploadValues))
      return orv_util::err(Error::generic("invalid " + std::string(K::word) + ": more than " +
                                          std::to_string(kMaxUploadValues) + " fields"));
    // The choice is made at compile time: the else branch is not instantiated for SetupUpload,
    // which lacks the M and create it uses.
    if constexpr (std::is_same_v<K, SetupUpload>) {
      // Its documents can be large: read in one pass into their stored text, never a tree.
      auto setup = orv_app_lib::state::read_uploaded_setup(text);
      if (!setup) return orv_util::err(Error::generic(std::move(setup).error()));
      // Name and owner overwrite whatever the document holds, so an uploaded file cannot pick its
      // own owner or bypass the name search above. The other branch does the same.
      setup->model.name = name;
      setup->model.user_id = owner;
      ORV_TRY_DB(dbl::setup::create_setup_texts(db, setup->model, std::move(setup->setup),
                                                std::move(setup->sandbox_data), owner));
    } else {
      auto model = orv_entity::model_from_json<typename K::M>(text);
      if (!model)
        return orv_util::err(Error::generic("invalid " + std::string(K::word) + ": " + model.error().message));
      model->name = name;
      model->user_id = owner;
      ORV_TRY_DB(K::create(db, *model, owner));
    }
    // Returning inside the loop is what limits an upload to one stored document.
    return json(req,
                web::success_message("successfully uploaded " + std::string(K::word) + " '" + name + "' to user files"),
                200);
  }
  // Reached when the form has no parts or only empty ones; nothing was stored.
  return json(req, web::success_message("ok"), 200);
}

}  // namespace

// The parsed user and kind are used only to refuse a bad path early; the library gets the request
// itself.
web::HandlerResult get_users_models(web::Request& req, web::Query<dbl::PaginationRequestQuery> q) {
  auto path = um::get_user_id_and_model(req);
  if (!path) return um::handle_bad_request(req, path.error().code());
  const auto* state = ORV_TRY(app_state(req));
  return response::get_users_models(req, *q, *state);
}

// The id is optional in the path. Setups, layouts and recipes need it and otherwise fall out of
// the switch to the bad request at the end, while a recipe log is fetched without it.
web::HandlerResult get_users_model(web::Request& req) {
  auto path = um::get_user_id_and_model_and_model_id(req);
  if (!path) return um::handle_bad_request(req, path.error().code());
  const auto [user, kind, id] = *path;
  auto db = ORV_TRY(web::request::db::db(req));
  // The document lookups receive the signed-in user, not the user named in the path.
  const auto& viewer = access::current(req).user;
  switch (kind) {
    case UserModel::Setups:
      if (id) return response::get_setup(req, db, *id, viewer);
      break;
    case UserModel::Layouts:
      if (id) return response::get_layout(req, db, *id, viewer);
      break;
    case UserModel::Recipes:
      if (id) return response::get_recipe(req, db, *id, viewer);
      break;
    case UserModel::RecipeLogs: {
      const auto* state = ORV_TRY(app_state(req));
      return response::recipe_logs::get_user_recipe_log(req, user, *state->settings());
    }
    default: break;
  }
  return um::handle_bad_request(req, std::nullopt);
}

web::HandlerResult save_users_model(web::Request& req, web::Json<um::SaveUsersModelRequestPayload> body) {
  auto path = um::get_user_id_and_model_and_model_id(req);
  if (!path) return um::handle_bad_request(req, path.error().code());
  const auto* state = ORV_TRY(app_state(req));
  return response::save_users_model(req, std::move(*body), *state, access::current(req).user);
}

web::HandlerResult upload_users_models(web::Request& req) {
  const auto [user, kind] = ORV_TRY(um::get_user_id_and_model(req));
  auto db = ORV_TRY(web::request::db::db(req));
  // Rows are stored under a signed 32-bit owner, so a lab user or a number above 2147483647 is
  // refused before the cast could change it.
  if (user.is_lab() || user.number() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return orv_util::err(Error(ResponseError::InvalidRequestContent));
  const auto owner = static_cast<std::int32_t>(user.number());
  switch (kind) {
    case UserModel::Setups: return store_upload<SetupUpload>(req, db, owner);
    case UserModel::Layouts: return store_upload<LayoutUpload>(req, db, owner);
    case UserModel::Recipes: return store_upload<RecipeUpload>(req, db, owner);
    default: return response::invalid_model_response(req);
  }
}

}  // namespace orv_app::api::handlers::users::models
