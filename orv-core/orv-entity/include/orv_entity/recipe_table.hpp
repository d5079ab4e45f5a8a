#pragma once
// Table "recipe".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/model.hpp"

namespace orv_entity::recipe {

struct Model {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> code;
  std::optional<Json> setup;
  std::optional<Json> sandbox_data;
  std::optional<std::string> description;
  std::optional<Timestamp> timestamp;
  std::optional<bool> public_;
  std::optional<std::int32_t> user_id;
  std::optional<Json> layout;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  Name,
  Code,
  Setup,
  SandboxData,
  Description,
  Timestamp,
  Public,
  UserId,
  Layout,
};

// The table; no schema prefix.
extern const TableDef entity;
std::span<const ColumnDef> columns();
enum class Relation : std::uint8_t { User };
RelationDef relation_def(Relation r = Relation::User);

using ActiveModel = orv_entity::ActiveModel<Model>;

}  // namespace orv_entity::recipe

template <>
struct orv_entity::ModelInfo<orv_entity::recipe::Model> {
  using M = orv_entity::recipe::Model;
  using Column = orv_entity::recipe::Column;
  static constexpr auto fields = std::make_tuple(&M::id, &M::name, &M::code, &M::setup, &M::sandbox_data, &M::description, &M::timestamp, &M::public_, &M::user_id, &M::layout);
  static std::span<const ColumnDef> columns() { return orv_entity::recipe::columns(); }
  static const TableDef& table() { return orv_entity::recipe::entity; }
};
