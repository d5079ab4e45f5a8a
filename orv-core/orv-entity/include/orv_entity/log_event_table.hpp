#pragma once
// Table "log_event".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/model.hpp"

namespace orv_entity::log_event {

struct Model {
  std::int32_t id = 0;
  std::optional<std::uint8_t> kind;
  std::optional<std::string> event;
  std::optional<std::string> detail;
  std::optional<Timestamp> timestamp;
  std::optional<std::int32_t> user_id;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  Kind,
  Event,
  Detail,
  Timestamp,
  UserId,
};

// The table; no schema prefix.
extern const TableDef entity;
std::span<const ColumnDef> columns();
enum class Relation : std::uint8_t { User };
RelationDef relation_def(Relation r = Relation::User);

using ActiveModel = orv_entity::ActiveModel<Model>;

}  // namespace orv_entity::log_event

template <>
struct orv_entity::ModelInfo<orv_entity::log_event::Model> {
  using M = orv_entity::log_event::Model;
  using Column = orv_entity::log_event::Column;
  static constexpr auto fields = std::make_tuple(&M::id, &M::kind, &M::event, &M::detail, &M::timestamp, &M::user_id);
  static std::span<const ColumnDef> columns() { return orv_entity::log_event::columns(); }
  static const TableDef& table() { return orv_entity::log_event::entity; }
};
