/*
 * Describes the policy row as a plain record, whose member pointers let the generic select, insert
 * and update code reach each field by its position; a NULL column reads as an empty optional, but
 * a NULL id fails the read.
 */
#pragma once
// Table "app_settings".

#include <cstdint>
#include <optional>
#include <string>

#include "orv_entity/table.hpp"

namespace orv_entity::app_settings {

struct Model {
  std::int32_t id = 0;
  std::optional<std::string> registration_code;
  std::optional<bool> cycle_registration_code;
  std::optional<std::int32_t> password_expiration_days;
  std::optional<std::int32_t> allowed_failed_login_attempts;
  std::optional<std::int32_t> failed_login_lockout_min;
  std::optional<std::int32_t> log_file_purge_days;
  std::optional<std::string> time_sync_address;
  bool operator==(const Model&) const = default;
};

// Enumerators are cast to slot indexes, so their order must match the pointer list below:
// TimeSyncAddress is 7, the eighth pointer.
enum class Column : std::uint8_t {
  Id,
  RegistrationCode,
  CycleRegistrationCode,
  PasswordExpirationDays,
  AllowedFailedLoginAttempts,
  FailedLoginLockoutMin,
  LogFilePurgeDays,
  TimeSyncAddress,
};

}  // namespace orv_entity::app_settings

ORV_ENTITY_TABLE(app_settings,
                 std::make_tuple(&M::id, &M::registration_code, &M::cycle_registration_code,
                                 &M::password_expiration_days, &M::allowed_failed_login_attempts,
                                 &M::failed_login_lockout_min, &M::log_file_purge_days, &M::time_sync_address))
