#pragma once
// Recorded values and their reduced shapes.

#include <utility>

#include "orv_entity/recordable_table.hpp"

namespace orv_entity::recordable {

struct ModelSmall {
  std::optional<std::int64_t> timestamp;
  std::optional<Json> value;
  bool operator==(const ModelSmall&) const = default;
};

// The element of the in-memory lists of recorded values.
struct ModelSmallNamed {
  std::optional<std::uint8_t> device_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> timestamp;  // ms since the Unix epoch
  std::optional<Json> value;
  bool operator==(const ModelSmallNamed&) const = default;
};

using ModelSmallTuple = std::pair<std::optional<std::int64_t>, std::optional<Json>>;
inline ModelSmallTuple to_tuple(const ModelSmall& m) { return {m.timestamp, m.value}; }

std::span<const ColumnDef> small_columns();
std::span<const ColumnDef> small_named_columns();

// Short-key JSON form: {"dk"?, "n", "t", "v"}; "dk" left out without a device.
Json to_json(const ModelSmallNamed& m);

}  // namespace orv_entity::recordable

template <>
struct orv_entity::ModelInfo<orv_entity::recordable::ModelSmall> {
  using M = orv_entity::recordable::ModelSmall;
  static constexpr auto fields = std::make_tuple(&M::timestamp, &M::value);
  static std::span<const ColumnDef> columns() { return orv_entity::recordable::small_columns(); }
};

template <>
struct orv_entity::ModelInfo<orv_entity::recordable::ModelSmallNamed> {
  using M = orv_entity::recordable::ModelSmallNamed;
  static constexpr auto fields = std::make_tuple(&M::device_id, &M::name, &M::timestamp, &M::value);
  static std::span<const ColumnDef> columns() { return orv_entity::recordable::small_named_columns(); }
};
