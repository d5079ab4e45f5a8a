/*
 * Makes the filter from its exact kind name, giving none for other text, and renders it as debug
 * text and as JSON through the shared converters.
 */
#include "orv_containers/filters.hpp"

#include "common/json/json.hpp"
#include "orv_containers/json.hpp"

namespace orv_containers::filters {

std::optional<FilterContainer> FilterContainer::new_from_kind(std::string_view kind) {
  if (kind != "TFF filter") return std::nullopt;
  return FilterContainer(orv_types::container::ContainerBase{"TFF filter", "TFF filter", 0, 4});
}

std::string FilterContainer::debug() const { return "FilterContainer { base: " + base_.debug() + " }"; }

common::json::Json FilterContainer::fields_json() const { return common::json::to_value(*this); }

}  // namespace orv_containers::filters
