#pragma once
// Accounts: the row, its reduced form without the password hash, roles.

#include "orv_entity/user_table.hpp"

namespace orv_entity::user {

// Role codes: 2 administrator; every other code, and none, a standard user.
enum class UserRole : std::uint8_t { StandardUser = 1, Admin = 2 };
inline bool is_admin(const std::optional<std::uint8_t>& role) { return role && *role == 2; }

// An account as replies show it (no password hash).
struct ModelSmall {
  std::int32_t id = 0;
  std::optional<Timestamp> created_at;
  std::optional<bool> locked;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<Timestamp> password_last_updated;
  std::optional<bool> password_update_requested;
  std::optional<bool> password_update_granted;
  std::optional<std::int32_t> failed_login_count;
  std::optional<Timestamp> failed_login_lockout_start;
  std::optional<std::uint8_t> role;
  bool operator==(const ModelSmall&) const = default;

  static ModelSmall from(Model m);
};

std::span<const ColumnDef> small_columns();

// True exactly for "admin" and "guest", byte for byte.
bool is_reserved_username(std::string_view name);

}  // namespace orv_entity::user

template <>
struct orv_entity::ModelInfo<orv_entity::user::ModelSmall> {
  using M = orv_entity::user::ModelSmall;
  static constexpr auto fields = std::make_tuple(&M::id, &M::created_at, &M::locked, &M::username, &M::email,
                                                 &M::password_last_updated, &M::password_update_requested,
                                                 &M::password_update_granted, &M::failed_login_count,
                                                 &M::failed_login_lockout_start, &M::role);
  static std::span<const ColumnDef> columns() { return orv_entity::user::small_columns(); }
};
