#pragma once
// Table "pid".

#include <cstdint>
#include <optional>
#include <string>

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
struct orv_entity::ModelInfo<orv_entity::pid::Model> {
  using M = orv_entity::pid::Model;
  using Column = orv_entity::pid::Column;
  static constexpr auto fields = std::make_tuple(&M::id, &M::name, &M::pid, &M::description, &M::timestamp, &M::public_, &M::user_id);
  static std::span<const ColumnDef> columns() { return orv_entity::pid::columns(); }
  static const TableDef& table() { return orv_entity::pid::entity; }
};
