#pragma once
// Table "layout".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/model.hpp"

namespace orv_entity::layout {

struct Model {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<Json> layout;
  std::optional<std::string> description;
  std::optional<Timestamp> timestamp;
  std::optional<bool> public_;
  std::optional<std::int32_t> user_id;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  Name,
  Layout,
  Description,
  Timestamp,
  Public,
  UserId,
};

// The table; no schema prefix.
extern const TableDef entity;
std::span<const ColumnDef> columns();
enum class Relation : std::uint8_t { User };
RelationDef relation_def(Relation r = Relation::User);

using ActiveModel = orv_entity::ActiveModel<Model>;

}  // namespace orv_entity::layout

template <>
struct orv_entity::ModelInfo<orv_entity::layout::Model> {
  using M = orv_entity::layout::Model;
  using Column = orv_entity::layout::Column;
  static constexpr auto fields = std::make_tuple(&M::id, &M::name, &M::layout, &M::description, &M::timestamp, &M::public_, &M::user_id);
  static std::span<const ColumnDef> columns() { return orv_entity::layout::columns(); }
  static const TableDef& table() { return orv_entity::layout::entity; }
};
