#pragma once
// Table "user".

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "orv_entity/table.hpp"

namespace orv_entity::user {

struct Model;

// An account as replies show it: every column but the password hash.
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

// The row.
struct Model : ModelSmall {
  std::optional<std::string> password_hash;
  bool operator==(const Model&) const = default;
};

// The account fields in column order, with the password hash's member where
// given (the row) or without it (the reduced form).
template <class M, class... Hash>
constexpr auto account_fields(Hash... hash) {
  return std::tuple_cat(
      std::make_tuple(&M::id, &M::created_at, &M::locked, &M::username, &M::email), std::make_tuple(hash...),
      std::make_tuple(&M::password_last_updated, &M::password_update_requested, &M::password_update_granted,
                      &M::failed_login_count, &M::failed_login_lockout_start, &M::role));
}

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

enum class Relation : std::uint8_t { LogEvent, Recipe, Recordable, Setup, UserPermissions, UserSettings, Layout };
RelationDef relation_def(Relation r);

}  // namespace orv_entity::user

ORV_ENTITY_TABLE(user, account_fields<M>(&M::password_hash))
