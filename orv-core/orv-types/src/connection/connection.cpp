/*
 * Builds connections from creation messages, renders them as debug text and renumbers the devices
 * their ports refer to. A connection made here has no id assigned yet;
 * ConnectionList::add_connection does that when it stores the object.
 */
#include "orv_types/connection/connection.hpp"

#include "common/json/json.hpp"

#include "common/error/foreign.hpp"

namespace orv_types::connection {

std::string_view variant_name(PortParentType t) { return t == PortParentType::Device ? "Device" : "Container"; }

std::string_view variant_name(ConnectionType t) {
  switch (t) {
    case ConnectionType::User: return "User";
    case ConnectionType::Device: return "Device";
    case ConnectionType::Container: return "Container";
  }
  // Reached only for a value outside the enumerators; it matches create_connection, which also
  // falls back to User.
  return "User";
}

std::string Port::debug() const {
  return "Port { pt: " + std::string(variant_name(pt)) + ", pk: " + std::to_string(pk) + ", i: " + std::to_string(i) +
         ", pos: " + (pos ? "Some(" + common::error::quoted(*pos) + ")" : std::string("None")) + " }";
}

std::string ConnectionBase::debug() const {
  // An unset port is printed as None, so it is never dereferenced.
  auto port = [](const std::optional<Port>& p) { return p ? "Some(" + p->debug() + ")" : std::string("None"); };
  return "ConnectionBase { t: " + std::string(variant_name(t)) +
         ", length_mm: " + common::json::Json(length_mm).dump() + ", id_mm: " + common::json::Json(id_mm).dump() +
         ", od_mm: " + common::json::Json(od_mm).dump() + ", p0: " + port(p0) + ", p1: " + port(p1) +
         ", id: " + std::to_string(id) + " }";
}

// Each port is looked up once, by its old id, so a map that exchanges ids works: with {1: 2, 2: 1}
// a port on device 1 ends on 2 and is not mapped back.
void ConnectionBase::swap_device_id(const DeviceIdMap& map) {
  if (map.empty()) return;
  for (auto* p : {&p0, &p1}) {
    // Device ids in the map are 8 bits wide. Without the range check a parent id of 257 would be
    // cut to 1 by the cast below and take over device 1's mapping.
    if (!*p || (*p)->pt != PortParentType::Device || (*p)->pk > 0xFF) continue;
    auto it = map.find(static_cast<std::uint8_t>((*p)->pk));
    if (it != map.end()) (*p)->pk = it->second;
  }
}

ConnectionObj create_connection(const CreateConnectionMessage& m) {
  auto c = std::make_unique<ConnectionBase>();
  // Only 1 and 2 select a type; 0 and any other number give User.
  c->t = m.type == 1 ? ConnectionType::Device : (m.type == 2 ? ConnectionType::Container : ConnectionType::User);
  c->p0 = Port{m.port_0_parent_type, m.port_0_parent_id, m.port_0_index, m.port_0_position};
  c->p1 = Port{m.port_1_parent_type, m.port_1_parent_id, m.port_1_index, m.port_1_position};
  return ConnectionObj{std::move(c)};
}

}  // namespace orv_types::connection
