#include "orv_containers/filters.hpp"

namespace orv_containers::filters {

std::optional<FilterContainer> FilterContainer::new_from_kind(std::string_view kind) {
  if (kind != "TFF filter") return std::nullopt;
  return FilterContainer(orv_types::container::ContainerBase{"TFF filter", "TFF filter", 0, 4});
}

std::string FilterContainer::debug() const { return "FilterContainer { base: " + base_.debug() + " }"; }

}  // namespace orv_containers::filters
