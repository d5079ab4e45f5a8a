/*
 * Gives containers their id and name and turns containers and their errors into text.
 */
#include "orv_types/container/container.hpp"

#include "common/error/foreign.hpp"

namespace orv_types::container {

std::string ContainerBase::debug() const {
  return "ContainerBase { name: " + common::error::quoted(name) + ", type: " + common::error::quoted(type) +
         ", container_id: " + std::to_string(container_id) + ", number_ports: " + std::to_string(number_ports) + " }";
}

// A given name replaces the old one; otherwise the id is appended to it, so "Flask" with id 3
// becomes "Flask 3". Without a name, a second call appends again, so call it once per container.
void Container::assign_id(std::uint64_t id, const std::optional<std::string>& name) {
  auto& b = base_mut();
  b.container_id = id;
  b.name = name ? *name : b.name + " " + std::to_string(id);
}

std::string ContainerObj::debug() const {
  return "Container { " + (container ? container->debug() : std::string("None")) + " }";
}

namespace error {
std::string text(Error e) {
  switch (e) {
    case Error::ContainerAdditionError: return "Container Addition Error";
    case Error::InvalidContainerType: return "Invalid Container Type";
    case Error::InvalidContainerUpdateData: return "Invalid Container Update Data";
  }
  // Only a value outside the enumerators gets here and gives an empty string.
  return {};
}
std::string debug(Error e) {
  switch (e) {
    case Error::ContainerAdditionError: return "ContainerAdditionError";
    case Error::InvalidContainerType: return "InvalidContainerType";
    case Error::InvalidContainerUpdateData: return "InvalidContainerUpdateData";
  }
  return {};
}
}  // namespace error
}  // namespace orv_types::container
