/*
 * Builds the union container from its kind name and renders it as debug text and as JSON.
 */
#include "orv_containers/unions.hpp"

#include "common/json/json.hpp"
#include "orv_containers/json.hpp"

namespace orv_containers::unions {

std::optional<UnionContainer> UnionContainer::new_from_kind(std::string_view kind) {
  if (kind != "T junction") return std::nullopt;
  // Name and type both start as the kind text with id 0 and three ports; a list that takes it in
  // without a name turns the name into, say, "T junction 3".
  return UnionContainer(orv_types::container::ContainerBase{"T junction", "T junction", 0, 3});
}

std::string UnionContainer::debug() const { return "UnionContainer { base: " + base_.debug() + " }"; }

common::json::Json UnionContainer::fields_json() const { return common::json::to_value(*this); }

}  // namespace orv_containers::unions
