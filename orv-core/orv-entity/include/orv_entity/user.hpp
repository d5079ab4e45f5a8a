#pragma once
// Accounts: roles and the reduced form without the password hash.

#include "orv_entity/user_table.hpp"

namespace orv_entity::user {

// Role codes: 2 administrator; every other code, and none, a standard user.
enum class UserRole : std::uint8_t { StandardUser = 1, Admin = 2 };
inline bool is_admin(const std::optional<std::uint8_t>& role) { return role && *role == 2; }

// The columns of the reduced form.
std::span<const ColumnDef> small_columns();

// True exactly for "admin" and "guest", byte for byte.
bool is_reserved_username(std::string_view name);

}  // namespace orv_entity::user

template <>
struct orv_entity::ModelInfo<orv_entity::user::ModelSmall> {
  static constexpr auto fields = orv_entity::user::account_fields<orv_entity::user::ModelSmall>();
  static std::span<const ColumnDef> columns() { return orv_entity::user::small_columns(); }
};
