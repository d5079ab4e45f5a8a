#pragma once
// The live workspace and recipe routes under /api/app: catalogues, devices,
// containers, simulation parameters, held values, the editor's graph, the
// setup snapshot, mock lab setups, recipe queueing, output and input.

#include <string>

#include "orv_app_lib/web/app.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_app_lib/web/multipart_capped.hpp"
#include "orv_app_lib/web/setup.hpp"

namespace orv_app::api::handlers::app {

namespace web = orv_app_lib::web;
using web::HandlerResult;
using web::Request;

HandlerResult get_container_types(Request& req);
HandlerResult get_device_types(Request& req);
HandlerResult load_mock_setup(Request& req);
HandlerResult add_device(Request& req, web::Json<web::app::AddDeviceRequestPayload> body);
HandlerResult add_container(Request& req, web::Json<web::app::AddContainerRequestPayload> body);
HandlerResult get_sim_params(Request& req, web::Query<web::app::GetSimParamsPayload> q);
HandlerResult update_sim_params(Request& req, web::Json<web::app::UpdateSimParamsPayload> body);
HandlerResult get_stored_params(Request& req);
HandlerResult get_stored_params_from_request(Request& req, web::Json<web::app::GetUserParamsFromDbRequestPayload> body);
HandlerResult update_user_sandbox(Request& req, web::Json<web::sandbox::UpdateUserSandboxRequestPayload> body);
HandlerResult get_user_setup(Request& req);
HandlerResult clear_setup(Request& req);

HandlerResult get_recipe_status(Request& req, web::Query<web::app::GetRecipeStatusQuery> q);
// The body must carry "force"; it is read here so that its absence is the
// extractor's refusal.
HandlerResult queue_recipe(Request& req, web::Json<common::json::Json> body);
HandlerResult get_recipe_data(Request& req, web::Json<common::json::Json> body);
HandlerResult recipe_input(Request& req, web::Multipart form);

}  // namespace orv_app::api::handlers::app
