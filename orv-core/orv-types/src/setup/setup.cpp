/*
 * Builds the JSON view of a setup from its connections, containers and devices, and turns the
 * combined error variant into text. Writing the devices can fail; ORV_TRY then returns that error
 * and the part already built is dropped.
 */
#include "orv_types/setup/setup.hpp"

namespace orv_types::setup {

common::json::Result<common::json::Json> SetupSmall::to_json() const {
  common::json::Json out = common::json::Json::object();
  out["connections"] = common::json::sort_keys(connections.to_json());
  out["containers"] = common::json::sort_keys(containers.to_json());
  out["devices"] = common::json::sort_keys(ORV_TRY(devices.to_json()));
  return out;
}

}  // namespace orv_types::setup

namespace orv_types::error {

std::string Error::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // These four alternatives have free text functions. Any other one must offer a text()
        // member, or the visitor does not compile.
        if constexpr (std::is_same_v<E, connection::error::Error>) {
          return connection::error::text(e);
        } else if constexpr (std::is_same_v<E, container::error::Error>) {
          return container::error::text(e);
        } else if constexpr (std::is_same_v<E, common::types::user::error::Error>) {
          return common::types::user::error::text(e);
        } else if constexpr (std::is_same_v<E, common::types::mode::error::Error>) {
          return common::types::mode::error::text(e);
        } else {
          return e.text();
        }
      },
      p_);
}

}  // namespace orv_types::error
