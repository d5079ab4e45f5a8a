/*
 * Declares the filter's container class, which stores just the common base record and answers the
 * Container interface from it.
 */
#pragma once
// The TFF filter.

#include <optional>
#include <string_view>

#include "orv_types/container/container.hpp"

namespace orv_containers::filters {

class FilterContainer : public orv_types::container::Container {
 public:
  FilterContainer() = default;
  explicit FilterContainer(orv_types::container::ContainerBase b) : base_(std::move(b)) {}

  // A new filter for "TFF filter", else none.
  static std::optional<FilterContainer> new_from_kind(std::string_view kind);

  std::string debug() const override;
  const orv_types::container::ContainerBase& base() const override { return base_; }
  orv_types::container::ContainerBase& base_mut() override { return base_; }
  common::json::Json fields_json() const override;
  // Must equal the tag that register_types enters for this class.
  std::string_view tag_name() const override { return "Filter"; }

  // Public because the catalogue's update code reads the id and writes name and type directly.
  orv_types::container::ContainerBase base_;
};

}  // namespace orv_containers::filters
