#include "orv_app/api/routes.hpp"

#include "orv_app/api/access.hpp"
#include "orv_app/api/handlers/activate.hpp"
#include "orv_app/api/handlers/models.hpp"
#include "orv_app/api/handlers/users.hpp"
#include "orv_app/api/handlers/users_models.hpp"

namespace orv_app::api {

namespace web = orv_app_lib::web;
namespace auth = handlers::auth;
namespace users = handlers::users;
namespace user_models = handlers::users::models;
namespace public_models = handlers::models;
namespace app = handlers::app;
using web::Request;

namespace {

// A route outside /api/auth: signed-in caller first.
template <class F>
web::Handler signed_in(F f) {
  return access::guarded(web::handler(std::move(f)));
}

}  // namespace

void configure(web::Scope& root, const RouteContext& ctx) {
  auto reset = ctx.reset;

  // /api/auth: no signed-in user needed.
  auto& a = root.scope("/api/auth");
  a.post("/login", auth::login);
  a.post("/logout", auth::logout);
  a.post("/password/reset", [reset](Request& r, web::Json<web::auth::ResetPasswordPayload> b) {
    return auth::reset_user_password(r, std::move(b), *reset);
  });
  a.get("/password/reset", [reset](Request& r, web::Query<web::auth::ResetPasswordRequest> q) {
    return auth::reset_user_password_request(r, std::move(q), *reset);
  });
  a.post("/register", auth::register_user);
  a.post("/registration/code", auth::access_registration);

  // /api/app/recipe and /api/app/setup: the activation resource comes first
  // in each scope; the scope's other resources join these two scopes (a
  // second scope of the same prefix would be shadowed).
  auto& app_recipe = root.scope("/api/app/recipe");
  app_recipe.route("POST", "/activate", signed_in(app::activate_recipe));
  auto& app_setup = root.scope("/api/app/setup");
  app_setup.route("POST", "/activate", signed_in(app::activate_setup));

  // /api/system
  auto& s = root.scope("/api/system");
  s.route("POST", "/admin/password/reset", signed_in([reset](Request& r) -> web::HandlerResult {
            ORV_TRY(access::require_admin(access::current(r)));
            return auth::reset_admin_password(r, *reset);
          }));

  // /api/users/{user_id}/... and /api/users share one scope: the resources
  // under a user id come first, the list of accounts (the scope's own path) last.
  auto& u = root.scope("/api/users");
  u.route("GET", "/{user_id}/{models}", signed_in(user_models::get_users_models));
  u.route("POST", "/{user_id}/{models}", signed_in(users::update_users_models));
  u.route("POST", "/{user_id}/{models}/save", signed_in(user_models::save_users_model));
  u.route("POST", "/{user_id}/{models}/save/{model_id}", signed_in(user_models::save_users_model));
  // The batch and download resources belong here, before the upload.
  u.route("POST", "/{user_id}/{models}/upload", signed_in(user_models::upload_users_models));
  u.route("GET", "/{user_id}/{models}/{model_id}", signed_in(user_models::get_users_model));
  u.route("GET", "", signed_in(users::get_users));

  // /api: public stored models, last of the API scopes.
  auto& pm = root.scope("/api");
  pm.route("GET", "/{models}", signed_in(public_models::get_public_models));
  pm.route("GET", "/{models}/{model_id}", signed_in(public_models::get_model));
}

orv_app_lib::server::server::ServiceFn service(RouteContext ctx) {
  return [ctx = std::move(ctx)](web::Scope& root) { configure(root, ctx); };
}

}  // namespace orv_app::api
