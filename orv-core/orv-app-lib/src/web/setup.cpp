#include "orv_app_lib/web/setup.hpp"


namespace orv_app_lib::web::setup {

std::map<std::uint8_t, std::uint8_t> DeviceLinks::into_mapping() const {
  std::map<std::uint8_t, std::uint8_t> out;
  for (const auto& l : links) out.insert_or_assign(l.sim_device.device_id, l.lab_device.device_id);
  return out;
}

}  // namespace orv_app_lib::web::setup

namespace orv_app_lib::session {

OrvSession::OrvSession() : state_(std::make_shared<State>()) {}

void OrvSession::update_sandbox_data(web::sandbox::SandboxData data) const {
  write([&](web::setup::OrvSession& r) { r.sandbox_data = std::move(data); });
}

std::optional<web::sandbox::SandboxData> OrvSession::sandbox_data() const {
  return read([](const web::setup::OrvSession& r) { return r.sandbox_data; });
}

}  // namespace orv_app_lib::session
