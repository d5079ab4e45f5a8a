/*
 * Converts setup and sandbox data between its request, session and response forms. Device links
 * become an id mapping, client payloads become a setup map, and an activated model is written as
 * JSON. Session data is reached through the read and write callbacks, and request bodies go
 * through the shared JSON body reader.
 */
#include "orv_app_lib/web/setup.hpp"

#include "orv_app_lib/web/json_body.hpp"

namespace orv_app_lib::web::setup {

std::map<std::uint8_t, std::uint8_t> DeviceLinks::into_mapping() const {
  std::map<std::uint8_t, std::uint8_t> out;
  // If two links name the same sim device, the later one wins.
  for (const auto& l : links) out.insert_or_assign(l.sim_device.device_id, l.lab_device.device_id);
  return out;
}

orv_types::setup::SetupHashMap to_setup_hash_map(ClientSetupResponse payload) {
  orv_types::setup::SetupHashMap out;
  // A list the client left out stays as the new map has it.
  if (payload.devices) out.devices = std::move(*payload.devices);
  if (payload.containers) out.containers = std::move(*payload.containers);
  if (payload.connections) out.connections = std::move(*payload.connections);
  return out;
}

common::json::Json PidListCodec::write(const std::optional<orv_types::pid::PidControllerList>& p) {
  if (!p) return nullptr;
  std::map<std::uint16_t, orv_types::pid::Controller> controllers;
  // An id without a controller is skipped; the ordered map then lists the rest by ascending id.
  for (auto id : p->ids())
    if (auto c = p->get(id)) controllers.emplace(id, **c);
  auto v = orv_types::pid::to_json(controllers);
  // A list that cannot be converted is written as null, the same as an absent one.
  return v ? std::move(*v) : common::json::Json(nullptr);
}

}  // namespace orv_app_lib::web::setup

namespace common::json {

Json Codec<setup_::ActivateModelResponsePayload>::write(const setup_::ActivateModelResponsePayload& p) {
  Json out = Json::object();
  if (p.model) {
    // The model supplies JSON as text, so it is parsed again to nest as an object; text that does
    // not parse becomes null.
    auto row = parse(p.model->to_json_text());
    out["model"] = row ? std::move(*row) : Json(nullptr);
  } else {
    out["model"] = nullptr;
  }
  // Absent parts are written as null, so the keys are present in every response.
  out["lab"] = p.lab ? to_value(*p.lab) : Json(nullptr);
  out["device_links"] = p.device_links ? to_value(*p.device_links) : Json(nullptr);
  out["recipe"] = p.recipe ? to_value(*p.recipe) : Json(nullptr);
  out["mode"] = common::types::mode::to_string(p.mode);
  return out;
}

}  // namespace common::json

namespace orv_app_lib::session {

OrvSession::OrvSession() : state_(std::make_shared<State>()) {}

void OrvSession::update_sandbox_data(web::sandbox::SandboxData data) const {
  write([&](web::setup::OrvSession& r) { r.sandbox_data = std::move(data); });
}

std::optional<web::sandbox::SandboxData> OrvSession::sandbox_data() const {
  // The lambda returns by value, so the data is copied out of the session while it is being read.
  return read([](const web::setup::OrvSession& r) { return r.sandbox_data; });
}

}  // namespace orv_app_lib::session

namespace orv_app_lib::web::setup {

orv_util::Result<ActivateModelRequestPayload, std::string> ActivateModelRequestPayload::from_json(
    std::string_view text) {
  return web::read_json_body<ActivateModelRequestPayload>(text);
}

}  // namespace orv_app_lib::web::setup

namespace orv_app_lib::web::sandbox {

orv_util::Result<UpdateUserSandboxRequestPayload, std::string> UpdateUserSandboxRequestPayload::from_json(
    std::string_view text) {
  return web::read_json_body<UpdateUserSandboxRequestPayload>(text);
}

}  // namespace orv_app_lib::web::sandbox
