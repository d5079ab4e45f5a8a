#pragma once
// Loading a stored setup or recipe into the lab (two steps: proposed device
// links, then the confirmed ones) or into the caller's simulation workspace.

#include <cstdint>
#include <optional>
#include <string>

#include "orv_app_lib/state/activate.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_app_lib/web/setup.hpp"

namespace orv_app::api::handlers::app {

namespace web = orv_app_lib::web;

// POST /api/app/setup/activate
web::HandlerResult activate_setup(web::Request& req, web::Json<web::setup::ActivateModelRequestPayload> body);
// POST /api/app/recipe/activate
web::HandlerResult activate_recipe(web::Request& req, web::Json<web::setup::ActivateModelRequestPayload> body);

// The shared step once the row is fetched and allowed: decides by mode,
// recipe state and links, and always answers unless the mode is invalid.
web::HandlerResult activate_model(const web::Request& req, const orv_app_lib::state::AppState& state,
                                  const orv_entity::ActivatableModel& model, orv_app_lib::state::ModelKind kind,
                                  const std::optional<web::setup::DeviceLinks>& links,
                                  std::optional<common::types::mode::Mode> mode, std::optional<bool> force,
                                  std::int32_t user);

}  // namespace orv_app::api::handlers::app
