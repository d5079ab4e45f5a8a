#pragma once
// The shape the stored-document tables (setup, layout, recipe, pid) share:
// id and name, then the table's own documents, then description, timestamp,
// public and user_id; recipe alone has a column after those (its layout).

#include <span>
#include <tuple>

#include "orv_entity/schema.hpp"

namespace orv_entity {

// A document record's fields in column order, around its own members
// (`own`, then `after`), as tuples of member pointers.
template <class M, class Own, class After = std::tuple<>>
constexpr auto document_fields(Own own, After after = {}) {
  return std::tuple_cat(std::make_tuple(&M::id, &M::name), own,
                        std::make_tuple(&M::description, &M::timestamp, &M::public_, &M::user_id), after);
}

// The rest of a document record's ModelInfo: its column enum and table.
template <class C, const TableDef& Table>
struct DocumentTableInfo {
  using Column = C;
  static std::span<const ColumnDef> columns() { return Table.columns; }
  static const TableDef& table() { return Table; }
};

}  // namespace orv_entity
