/*
 * Turns table definitions into CREATE TABLE text and flips relations to their other side. Columns
 * come first, then one foreign key clause for each relation the table does not own.
 */
#include "orv_entity/schema.hpp"

namespace orv_entity {
namespace {
std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}
}  // namespace

std::string_view sql_type(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::String:
    case ColumnKind::Timestamp:
    case ColumnKind::Json: return "text";
    // Booleans and the integer kinds share one storage type.
    default: return "integer";
  }
}

std::string create_table_statement(const TableDef& t, bool if_not_exists) {
  std::string s = "CREATE TABLE ";
  if (if_not_exists) s += "IF NOT EXISTS ";
  s += quoted(t.name);
  s += " ( ";
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) s += ", ";
    first = false;
    s += quoted(c.name);
    s += ' ';
    s += sql_type(c.kind);
    if (!c.nullable) s += " NOT NULL";
    if (c.name == t.primary_key) s += " PRIMARY KEY";
  }
  for (const auto& r : t.relations) {
    // An owner relation describes a key that sits in the other table, so it adds no clause here.
    if (r.is_owner) continue;
    s += ", FOREIGN KEY (" + quoted(r.from_column) + ") REFERENCES " + quoted(r.to_table) + " (" + quoted(r.to_column) +
         ") ON DELETE ";
    s += r.on_delete;
    s += " ON UPDATE ";
    s += r.on_update;
  }
  s += " )";
  return s;
}

RelationDef reverse(const RelationDef& rel, RelationKind kind) {
  // Swaps the two ends and marks the result as owner, which create_table_statement skips.
  return RelationDef{kind, rel.to_table,  rel.to_column, rel.from_table, rel.from_column,
                     true, rel.on_delete, rel.on_update};
}

}  // namespace orv_entity
