#pragma once
// Vials, beakers, bottles and the jacketed vessel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_types/container/container.hpp"

namespace orv_containers::glassware {

struct GlasswareContainerData {
  float h_mm = 0;
  float od_mm = 0;
  float id_mm = 0;
  float open_mm = 0;
  std::string material;
  float flr_mm = 0;
  std::vector<std::uint8_t> fml;
  bool operator==(const GlasswareContainerData&) const = default;
};

class GlasswareContainer : public orv_types::container::Container {
 public:
  GlasswareContainer() = default;
  GlasswareContainer(orv_types::container::ContainerBase b, GlasswareContainerData s)
      : base_(std::move(b)), stat(std::move(s)) {}

  // The catalogue entry of a glassware kind name, or none.
  static std::optional<GlasswareContainer> new_from_kind(std::string_view kind);
  // True for the eleven glassware kind names.
  static bool is_kind_name(std::string_view kind);

  std::string debug() const override;
  const orv_types::container::ContainerBase& base() const override { return base_; }
  orv_types::container::ContainerBase& base_mut() override { return base_; }
  common::json::Json fields_json() const override;
  std::string_view tag_name() const override { return "Glassware"; }

  orv_types::container::ContainerBase base_;
  GlasswareContainerData stat;
};

}  // namespace orv_containers::glassware
