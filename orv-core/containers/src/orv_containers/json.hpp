/*
 * Describes glassware, filters and unions to the JSON code as a name and a tuple that pairs a key
 * with a member pointer, which is what to_value and from_value go by. The keys are the wire form:
 * changing one changes the JSON that clients exchange, while a member can be renamed here beside
 * an unchanged key.
 */
#pragma once
// JSON forms of the container kinds (without their "type" tag).

#include "common/json/record.hpp"
#include "orv_containers/filters.hpp"
#include "orv_containers/glassware.hpp"
#include "orv_containers/unions.hpp"
#include "orv_types/container/list.hpp"

template <>
struct common::json::Record<orv_containers::glassware::GlasswareContainerData> {
  using T = orv_containers::glassware::GlasswareContainerData;
  static constexpr std::string_view name = "GlasswareContainerData";
  // The bytes of fml travel as an array of numbers, as in "fml": [1].
  static constexpr auto fields = std::make_tuple(
      field("h_mm", &T::h_mm), field("od_mm", &T::od_mm), field("id_mm", &T::id_mm), field("open_mm", &T::open_mm),
      field("material", &T::material), field("flr_mm", &T::flr_mm), field("fml", &T::fml));
};

template <>
struct common::json::Record<orv_containers::glassware::GlasswareContainer> {
  using T = orv_containers::glassware::GlasswareContainer;
  static constexpr std::string_view name = "GlasswareContainer";
  // Base and data stay nested under their own keys, {"base": {...}, "stat": {...}}, instead of
  // being merged into one object.
  static constexpr auto fields = std::make_tuple(field("base", &T::base_), field("stat", &T::stat));
};

template <>
struct common::json::Record<orv_containers::filters::FilterContainer> {
  using T = orv_containers::filters::FilterContainer;
  static constexpr std::string_view name = "FilterContainer";
  static constexpr auto fields = std::make_tuple(field("base", &T::base_));
};

template <>
struct common::json::Record<orv_containers::unions::UnionContainer> {
  using T = orv_containers::unions::UnionContainer;
  static constexpr std::string_view name = "UnionContainer";
  static constexpr auto fields = std::make_tuple(field("base", &T::base_));
};
