#pragma once
// Table descriptions and the CREATE TABLE statement made from them.

#include <span>
#include <string>
#include <string_view>

#include "orv_entity/value.hpp"

namespace orv_entity {

struct ColumnDef {
  std::string_view name;
  std::string_view camel;  // the other name the column parser accepts
  ColumnKind kind;
  bool nullable = true;
  bool unique = false;
};

enum class RelationKind : std::uint8_t { BelongsTo, HasMany, HasOne };

struct RelationDef {
  RelationKind kind;
  std::string_view from_table, from_column;
  std::string_view to_table, to_column;
  bool is_owner;  // owner side: no foreign key is made from it
  std::string_view on_delete = "NO ACTION";
  std::string_view on_update = "NO ACTION";
};

struct TableDef {
  std::string_view name;
  std::span<const ColumnDef> columns;
  std::span<const RelationDef> relations;
  std::string_view primary_key = "id";  // one column, no auto-increment
};

// SQL type text of a kind ("text" or "integer").
std::string_view sql_type(ColumnKind kind);

std::string create_table_statement(const TableDef& table, bool if_not_exists);

// The reverse of a child table's relation to "user", as the user side lists it.
RelationDef reverse(const RelationDef& rel, RelationKind kind);

}  // namespace orv_entity
