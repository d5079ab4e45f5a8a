/*
 * Holds the table of known glassware and creates containers from it. Lookups scan the rows for an
 * exact kind name, so case and spaces count, and an unknown name gives none.
 */
#include "orv_containers/glassware.hpp"

#include "common/json/json.hpp"
#include "orv_containers/json.hpp"

#include <array>

#include "common/json/json.hpp"

namespace orv_containers::glassware {
namespace {

struct Row {
  std::string_view kind;
  // Whole numbers such as 50 are allowed in the braces below, because constants that a float holds
  // exactly do not count as narrowing.
  float h_mm, od_mm, id_mm, open_mm, flr_mm;
};

// Kept exactly as the lab's catalogue lists them.
constexpr std::array<Row, 11> kCatalogue{{
    {"4 mL vial", 50, 30, 28, 24, 2.0f},
    {"8 mL vial", 60, 42, 38, 38, 2.5f},
    {"10 mL vial", 80, 50, 46, 46, 2.5f},
    {"20 mL vial", 60, 42, 38, 38, 2.5f},
    {"30 mL vial", 80, 50, 46, 46, 2.5f},
    {"20 mL beaker", 50, 30, 28, 24, 2.0f},
    {"50 mL beaker", 60, 42, 38, 38, 2.5f},
    {"100 mL beaker", 80, 50, 46, 46, 2.5f},
    {"100 mL bottle", 80, 50, 46, 46, 2.5f},
    {"500 mL bottle", 80, 50, 46, 46, 2.5f},
    {"10 L Jacketed Vessel", 180, 150, 146, 146, 2.5f},
}};

}  // namespace

bool GlasswareContainer::is_kind_name(std::string_view kind) {
  for (const auto& r : kCatalogue) {
    if (r.kind == kind) return true;
  }
  return false;
}

std::optional<GlasswareContainer> GlasswareContainer::new_from_kind(std::string_view kind) {
  for (const auto& r : kCatalogue) {
    if (r.kind != kind) continue;
    orv_types::container::ContainerBase b{std::string(kind), std::string(kind), 0, 0};
    // The values follow the field order of GlasswareContainerData, so flr_mm comes after the
    // "glass" text and not beside the other sizes.
    return GlasswareContainer(std::move(b),
                              GlasswareContainerData{r.h_mm, r.od_mm, r.id_mm, r.open_mm, "glass", r.flr_mm, {}});
  }
  return std::nullopt;
}

std::string GlasswareContainer::debug() const {
  // Takes stat from the JSON form, so both outputs show the same values.
  return "GlasswareContainer { base: " + base_.debug() + ", stat: " + common::json::dump(fields_json()["stat"]) + " }";
}

common::json::Json GlasswareContainer::fields_json() const { return common::json::to_value(*this); }

}  // namespace orv_containers::glassware
