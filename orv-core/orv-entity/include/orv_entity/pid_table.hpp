#pragma once
// Table "pid".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/document_table.hpp"
#include "orv_entity/model.hpp"

namespace orv_entity::pid {

struct Model {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<Json> pid;
  std::optional<std::string> description;
  std::optional<Timestamp> timestamp;
  std::optional<bool> public_;
  std::optional<std::int32_t> user_id;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  Name,
  Pid,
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

}  // namespace orv_entity::pid

template <>
struct orv_entity::ModelInfo<orv_entity::pid::Model>
    : orv_entity::DocumentTableInfo<orv_entity::pid::Column, orv_entity::pid::entity> {
  using M = orv_entity::pid::Model;
  static constexpr auto fields = document_fields<M>(std::make_tuple(&M::pid));
};
