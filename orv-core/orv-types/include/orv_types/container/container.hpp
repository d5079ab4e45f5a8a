#pragma once
// Containers of a setup: the common header, the interface of all kinds and
// the owning wrapper.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"

namespace orv_types::container {

struct ContainerBase {
  std::string name;
  std::string type;  // catalogue kind name, e.g. "4 mL vial"
  std::uint64_t container_id = 0;
  std::uint8_t number_ports = 0;

  std::string debug() const;
  bool operator==(const ContainerBase&) const = default;
};

namespace error {
enum class Error { ContainerAdditionError, InvalidContainerType, InvalidContainerUpdateData };
// "Container Addition Error", "Invalid Container Type", "Invalid Container Update Data".
std::string text(Error e);
// The variant name.
std::string debug(Error e);
}  // namespace error

// The interface of every container kind.
class Container {
 public:
  virtual ~Container() = default;

  virtual std::string debug() const = 0;
  virtual const ContainerBase& base() const = 0;
  virtual ContainerBase& base_mut() = 0;
  // Stores `id`; the name becomes `name`, or "<current name> <id>" without one.
  void assign_id(std::uint64_t id, const std::optional<std::string>& name);
  // The kind's own fields (without the "type" tag) as a JSON object.
  virtual common::json::Json fields_json() const = 0;
  // The registered tag: "Glassware", "Filter" or "Union".
  virtual std::string_view tag_name() const = 0;
  virtual void on_register() {}

  // The concrete kind, or null.
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
  template <class T>
  T* as_mut() {
    return dynamic_cast<T*>(this);
  }
};

// Owns one container; JSON {"container": {"type": tag, ...own fields}}.
struct ContainerObj {
  std::unique_ptr<Container> container;

  // "Container { <debug> }".
  std::string debug() const;
};

}  // namespace orv_types::container
