#pragma once
// Table "user".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/model.hpp"

namespace orv_entity::user {

struct Model {
  std::int32_t id = 0;
  std::optional<Timestamp> created_at;
  std::optional<bool> locked;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> password_hash;
  std::optional<Timestamp> password_last_updated;
  std::optional<bool> password_update_requested;
  std::optional<bool> password_update_granted;
  std::optional<std::int32_t> failed_login_count;
  std::optional<Timestamp> failed_login_lockout_start;
  std::optional<std::uint8_t> role;
  bool operator==(const Model&) const = default;
};

enum class Column : std::uint8_t {
  Id,
  CreatedAt,
  Locked,
  Username,
  Email,
  PasswordHash,
  PasswordLastUpdated,
  PasswordUpdateRequested,
  PasswordUpdateGranted,
  FailedLoginCount,
  FailedLoginLockoutStart,
  Role,
};

// The table; no schema prefix.
extern const TableDef entity;
std::span<const ColumnDef> columns();
enum class Relation : std::uint8_t { LogEvent, Recipe, Recordable, Setup, UserPermissions, UserSettings, Layout };
RelationDef relation_def(Relation r);

using ActiveModel = orv_entity::ActiveModel<Model>;

}  // namespace orv_entity::user

template <>
struct orv_entity::ModelInfo<orv_entity::user::Model> {
  using M = orv_entity::user::Model;
  using Column = orv_entity::user::Column;
  static constexpr auto fields = std::make_tuple(&M::id, &M::created_at, &M::locked, &M::username, &M::email,
                                                 &M::password_hash, &M::password_last_updated,
                                                 &M::password_update_requested, &M::password_update_granted,
                                                 &M::failed_login_count, &M::failed_login_lockout_start, &M::role);
  static std::span<const ColumnDef> columns() { return orv_entity::user::columns(); }
  static const TableDef& table() { return orv_entity::user::entity; }
};
