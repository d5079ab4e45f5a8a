#pragma once
// The shape the stored-document tables (setup, layout, recipe, pid) share:
// id and name, then the table's own documents, then description, timestamp,
// public and user_id; recipe alone has a column after those (its layout).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "orv_entity/table.hpp"

namespace orv_entity {

// The columns every stored document has; a table's record adds its own
// documents. Also the list row of stored layouts.
struct DocumentColumns {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<Timestamp> timestamp;
  std::optional<bool> public_;
  std::optional<std::int32_t> user_id;
  bool operator==(const DocumentColumns&) const = default;
};

// A document record's fields in column order, around its own members
// (`own`, then `after`), as tuples of member pointers.
template <class M, class Own, class After = std::tuple<>>
constexpr auto document_fields(Own own, After after = {}) {
  return std::tuple_cat(std::make_tuple(&M::id, &M::name), own,
                        std::make_tuple(&M::description, &M::timestamp, &M::public_, &M::user_id), after);
}

// The list row of a stored document: the fields and columns above without
// the documents (id, name, description, timestamp, public, user_id).
template <class M>
constexpr auto document_row_fields() {
  return document_fields<M>(std::tuple<>{});
}
std::span<const ColumnDef> document_row_columns();

}  // namespace orv_entity

template <>
struct orv_entity::ModelInfo<orv_entity::DocumentColumns> {
  static constexpr auto fields = document_row_fields<orv_entity::DocumentColumns>();
  static std::span<const ColumnDef> columns() { return document_row_columns(); }
};
