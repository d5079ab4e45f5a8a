/*
 * Declares the container kind whose whole state is the shared base record, so its JSON has a
 * "base" key and no data of its own beside it.
 */
#pragma once
// The T junction.

#include <optional>
#include <string_view>

#include "orv_types/container/container.hpp"

namespace orv_containers::unions {

class UnionContainer : public orv_types::container::Container {
 public:
  UnionContainer() = default;
  explicit UnionContainer(orv_types::container::ContainerBase b) : base_(std::move(b)) {}

  // A new union for "T junction", else none.
  static std::optional<UnionContainer> new_from_kind(std::string_view kind);

  std::string debug() const override;
  const orv_types::container::ContainerBase& base() const override { return base_; }
  // Gives write access to the stored base itself, so a change of name or id made through it shows
  // in base() and fields_json().
  orv_types::container::ContainerBase& base_mut() override { return base_; }
  common::json::Json fields_json() const override;
  std::string_view tag_name() const override { return "Union"; }

  orv_types::container::ContainerBase base_;
};

}  // namespace orv_containers::unions
