/*
 * Renumbers a sandbox's devices by an old-to-new id mapping and drops those the mapping does not
 * name.
 */
#include "orv_app_lib/web/sandbox.hpp"

namespace orv_app_lib::web::sandbox {

void SandboxData::swap_device_id(const std::map<std::uint8_t, std::uint8_t>& mapping) {
  std::map<std::uint8_t, DeviceSandboxData> out;
  auto taken = std::exchange(devices, std::nullopt);
  if (taken) {
    for (auto& [old_id, drawing] : *taken) {
      auto it = mapping.find(old_id);
      if (it != mapping.end()) out.insert_or_assign(it->second, std::move(drawing));
    }
  }
  // Set even if there were no devices before, so the result is then an empty map and not nullopt.
  devices = std::move(out);
}

}  // namespace orv_app_lib::web::sandbox
