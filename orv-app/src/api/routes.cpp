#include "orv_app/api/routes.hpp"

#include "orv_app/api/access.hpp"
#include "orv_app/api/handlers/activate.hpp"
#include "orv_app/api/handlers/app.hpp"
#include "orv_app/api/handlers/batch.hpp"
#include "orv_app/api/handlers/models.hpp"
#include "orv_app/api/handlers/system.hpp"
#include "orv_app/api/handlers/system_logs.hpp"
#include "orv_app/api/handlers/users.hpp"
#include "orv_app/api/handlers/users_models.hpp"
#include "orv_app_lib/web/request/render.hpp"

namespace orv_app::api {

namespace web = orv_app_lib::web;
namespace auth = handlers::auth;
namespace users = handlers::users;
namespace sys = handlers::system;
namespace user_models = handlers::users::models;
namespace public_models = handlers::models;
using web::Request;

namespace {

// A route outside /api/auth: its gate decides the access rules before the
// body is read (access::gate).
template <class F>
web::Route signed_in(F f, access::Rule rule = {}) {
  return {web::handler(std::move(f)), access::gate(std::move(rule))};
}

// A signed-in caller holding the permission flag.
template <class F>
web::Route permitted(access::Permission p, F f) {
  return signed_in(std::move(f), {.permission = p});
}

// A signed-in administrator.
template <class F>
web::Route admin_only(F f) {
  return signed_in(std::move(f), {.admin = true});
}

// A GET route that changes state (for the requests `when` names): served only
// to the server's own pages that prove it, as every POST route is to its own
// pages.
web::Route writing(
    web::Route r, web::Writes when = [](const Request&) { return true; }) {
  r.writes = std::move(when);
  return r;
}

// A route whose handler can take long (a process, a kill, a whole file or
// stored record, a reply that can be large): it runs on the handler pool.
web::Route lengthy(web::Route r) {
  r.lengthy = true;
  return r;
}

constexpr uint64_t kAuthBodyLimit = 65'536;

}  // namespace

void configure(orv_app_lib::server::router::Scope& root, const RouteContext& ctx) {
  auto reset = ctx.reset;
  auto downloads = ctx.downloads;

  // /api/auth: no signed-in user needed.
  auto& a = root.scope("/api/auth");
  a.data().insert(std::make_shared<web::BodyPolicy>(web::BodyPolicy{kAuthBodyLimit}));
  a.post_later("/login", auth::login);
  a.post("/logout", auth::logout);
  a.post_later("/password/reset", [reset](Request& r, web::Json<web::auth::ResetPasswordPayload> b) {
    return auth::reset_user_password(r, std::move(b), *reset);
  });
  // Signed in it stores a reset token in the session; signed out it changes the account.
  a.route("GET", "/password/reset",
          writing({web::handler([reset](Request& r, web::Query<web::auth::ResetPasswordRequest> q) {
            return auth::reset_user_password_request(r, std::move(q), *reset);
          })}));
  a.post_later("/register", auth::register_user);
  a.post("/registration/code", auth::access_registration);

  // /api/app: nine scopes, each with its own prefix.
  {
    namespace app = handlers::app;
    root.scope("/api/app/containers").route("GET", "/types", signed_in(app::get_container_types));
    root.scope("/api/app/container").route("POST", "/create/{user_id}", signed_in(app::add_container));
    root.scope("/api/app/devices").route("GET", "/types", signed_in(app::get_device_types));
    auto& device = root.scope("/api/app/device");
    device.route("POST", "/add/{user_id}", signed_in(app::add_device));
    device.route("GET", "/sim/{user_id}", signed_in(app::get_sim_params));
    device.route("POST", "/sim/{user_id}", signed_in(app::update_sim_params));
    root.scope("/api/app/factory").route("GET", "/mock/{mock_setup}", writing(signed_in(app::load_mock_setup)));
    auto& params = root.scope("/api/app/params");
    params.route("GET", "/{user_id}", signed_in(app::get_stored_params));
    params.route("POST", "/{user_id}", signed_in(app::get_stored_params_from_request));
    // Activation ("/activate") comes first in the recipe and setup scopes.
    auto& recipe = root.scope("/api/app/recipe");
    recipe.route("POST", "/activate", lengthy(signed_in(app::activate_recipe)));
    recipe.route("GET", "/status", signed_in(app::get_recipe_status));
    recipe.route("POST", "/queue/{user_id}", lengthy(signed_in(app::queue_recipe)));
    recipe.route("POST", "/data/{user_id}", lengthy(signed_in(app::get_recipe_data)));
    recipe.route("POST", "/input/{user_id}", lengthy(signed_in(app::recipe_input)));
    root.scope("/api/app/sandbox").route("POST", "/{user_id}/update", signed_in(app::update_user_sandbox));
    auto& setup = root.scope("/api/app/setup");
    setup.route("POST", "/activate", lengthy(signed_in(app::activate_setup)));
    setup.route("GET", "/{user_id}", lengthy(signed_in(app::get_user_setup)));
    setup.route("POST", "/clear/{user_id}", signed_in(app::clear_setup));
  }

  // /api/system
  auto& s = root.scope("/api/system");
  {
    // System administration, in matching order.
    using P = access::Permission;
    auto sc = ctx.system;
    s.route("GET", "/libraries", lengthy(signed_in(sys::get_local_libraries)));
    s.route("POST", "/libraries/upload", lengthy(permitted(P::ModifyLibraries, sys::update_local_lib)));
    s.route("POST", "/libraries/delete", lengthy(permitted(P::ModifyLibraries, sys::delete_from_local_lib)));
    s.route("GET", "/libraries/file", lengthy(signed_in(sys::get_local_lib_file)));
    // With `aged=1` it registers a download link; a page of the log changes nothing.
    s.route("GET", "/logs",
            writing(signed_in([downloads](Request& r, web::Query<orv_app_lib::db::PaginationRequestQuery> q) {
                      return handlers::system_logs::get_system_logs(r, std::move(q), *downloads);
                    }),
                    handlers::system_logs::registers_download));
    s.route("POST", "/logs/batch", signed_in(handlers::system_logs::redirect_to_batch));
    s.route("GET", "/logs/download", signed_in(handlers::system_logs::redirect_to_download));
    s.route("POST", "/application/quit", admin_only(sys::quit_application));
    s.route("POST", "/application/restart", admin_only(sys::restart_application));
    s.route("POST", "/application/settings", admin_only(sys::update_application_settings));
    s.route("POST", "/application/update/source",
            lengthy(permitted(P::UpdateApplication, sys::update_application_from_source)));
    s.route("POST", "/python/package/upload",
            lengthy(permitted(P::ModifyLibraries, [sc](Request& r, sys::ApplicationUpdateUpload f) {
              return sys::upload_python_package(r, std::move(f), *sc);
            })));
    s.route("GET", "/python/packages",
            lengthy(signed_in([sc](Request& r) { return sys::get_installed_python_packages(r, *sc); })));
    s.route("GET", "/networks/available",
            lengthy(signed_in([sc](Request& r) { return sys::get_available_networks(r, *sc); })));
    s.route("POST", "/networks/connect",
            lengthy(admin_only([sc](Request& r, web::Json<web::system::ConnectToWifiNetworkRequestPayload> b) {
              return sys::connect_to_wifi_network(r, std::move(b), *sc);
            })));
    s.route(
        "POST", "/datetime/update",
        lengthy(permitted(P::ModifyHubDatetime, [sc](Request& r, web::Json<orv_app_lib::system::datetime::Datetime> b) {
          return sys::update_datetime(r, std::move(b), *sc);
        })));
  }
  s.route("POST", "/admin/password/reset",
          web::Route{.gate = access::gate({.admin = true}), .later = web::later_handler([reset](Request& r) {
                                                              return auth::reset_admin_password(r, *reset);
                                                            })});
  {
    auto sc = ctx.system;
    s.route("POST", "/shutdown", lengthy(admin_only([sc](Request& r) { return sys::shutdown_system(r, *sc); })));
    s.route("POST", "/restart", lengthy(admin_only([sc](Request& r) { return sys::restart_system(r, *sc); })));
    s.route("GET", "", lengthy(signed_in([sc](Request& r) { return sys::get_system(r, *sc); })));
  }

  // /api/users/{user_id}/... and /api/users share one scope: the resources
  // under a user id come first, the list of accounts (the scope's own path) last.
  // Rules that depend on the kind of model; the batch routes' depend on the body.
  using P = access::Permission;
  using M = web::users::models::UserModel;
  const access::Rule recipes{.permission = P::ModifyRecipes, .models = M::Recipes};
  auto& u = root.scope("/api/users");
  u.route("GET", "/{user_id}/{models}", lengthy(signed_in(user_models::get_users_models)));
  u.route("POST", "/{user_id}/{models}",
          signed_in(users::update_users_models, {.admin = true, .models = M::Permissions}));
  u.route("POST", "/{user_id}/{models}/save", lengthy(signed_in(user_models::save_users_model, recipes)));
  u.route("POST", "/{user_id}/{models}/save/{model_id}", lengthy(signed_in(user_models::save_users_model, recipes)));
  u.route("POST", "/{user_id}/{models}/batch",
          lengthy(signed_in([downloads](Request& r, web::Json<common::json::Json> b) {
            return handlers::batch::batch_modify_users_models(r, std::move(b), *downloads);
          })));
  u.route("GET", "/{user_id}/{models}/download",
          lengthy(signed_in([downloads](Request& r) { return handlers::batch::download_users_models(r, *downloads); },
                            {.permission = P::DownloadRecipeLogs, .models = M::RecipeLogs})));
  u.route("POST", "/{user_id}/{models}/upload", lengthy(signed_in(user_models::upload_users_models, recipes)));
  u.route("GET", "/{user_id}/{models}/{model_id}", lengthy(signed_in(user_models::get_users_model)));
  u.route("GET", "", signed_in(users::get_users));

  // /api: public stored models, last of the API scopes.
  auto& pm = root.scope("/api");
  pm.route("GET", "/{models}", lengthy(signed_in(public_models::get_public_models)));
  pm.route("GET", "/{models}/{model_id}", lengthy(signed_in(public_models::get_model)));
}

orv_app_lib::server::server::ServiceFn service(RouteContext ctx) {
  return [ctx = std::move(ctx)](orv_app_lib::server::router::Scope& root) { configure(root, ctx); };
}

}  // namespace orv_app::api
