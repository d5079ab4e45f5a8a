#pragma once
// What every table declares beside its row record and column enum: its
// description, its change set and its record form, in one macro:
//
//   namespace orv_entity::layout {
//   struct Model { std::int32_t id = 0; ... };
//   enum class Column : std::uint8_t { Id, ... };
//   }
//   ORV_ENTITY_TABLE(layout, std::make_tuple(&M::id, ...))
//
// declares orv_entity::layout::entity (defined with the column list in
// tables.cpp) and orv_entity::layout::ActiveModel, and gives the record its
// ModelInfo: the fields in column order (M is the record type there).

#include <span>

#include "orv_entity/model.hpp"
#include "orv_entity/schema.hpp"

namespace orv_entity {

// The ModelInfo of a table's record, but for its fields.
template <class C, const TableDef& Table>
struct TableInfo {
  using Column = C;
  static std::span<const ColumnDef> columns() { return Table.columns; }
  static const TableDef& table() { return Table; }
};

}  // namespace orv_entity

#define ORV_ENTITY_TABLE(ns, ...)                                               \
  namespace orv_entity::ns {                                                    \
  extern const TableDef entity;                                                 \
  using ActiveModel = orv_entity::ActiveModel<Model>;                           \
  }                                                                             \
  template <>                                                                   \
  struct orv_entity::ModelInfo<orv_entity::ns::Model>                           \
      : orv_entity::TableInfo<orv_entity::ns::Column, orv_entity::ns::entity> { \
    using M = orv_entity::ns::Model;                                            \
    static constexpr auto fields = __VA_ARGS__;                                 \
  };
