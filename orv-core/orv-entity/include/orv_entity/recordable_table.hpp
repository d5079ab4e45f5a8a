#pragma once
// Table "recordable".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/model.hpp"

namespace orv_entity::recordable {

struct Model {
  std::int32_t id = 0;
  std::optional<std::uint8_t> device_id;
  std::optional<std::int32_t> user_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> timestamp;
  std::optional<Json> value;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  DeviceId,
  UserId,
  Name,
  Timestamp,
  Value,
};

// The table; no schema prefix.
extern const TableDef entity;
std::span<const ColumnDef> columns();
enum class Relation : std::uint8_t { User };
RelationDef relation_def(Relation r = Relation::User);

using ActiveModel = orv_entity::ActiveModel<Model>;

}  // namespace orv_entity::recordable

template <>
struct orv_entity::ModelInfo<orv_entity::recordable::Model> {
  using M = orv_entity::recordable::Model;
  using Column = orv_entity::recordable::Column;
  static constexpr auto fields = std::make_tuple(&M::id, &M::device_id, &M::user_id, &M::name, &M::timestamp,
                                                 &M::value);
  static std::span<const ColumnDef> columns() { return orv_entity::recordable::columns(); }
  static const TableDef& table() { return orv_entity::recordable::entity; }
};
