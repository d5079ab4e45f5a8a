#pragma once
// The `settings` table: device runtime, CAN, database, devices, recipes,
// serial links and WebSocket timers.

#include <cstdint>
#include <optional>
#include <string>

#include "common/system/settings/serial.hpp"

namespace common::system::settings {

namespace app {
struct AppSettings {
  std::optional<uint64_t> lab_recordable_limit;
  std::optional<uint64_t> sim_recordable_limit;
  std::optional<uint64_t> sim_tick_ms;
  std::optional<uint64_t> pid_tick_ms;
  std::optional<uint64_t> time_sync_interval_min;
  std::optional<uint64_t> time_sync_retry_min;

  bool operator==(const AppSettings&) const = default;
};

// What the consumers use when a value is absent.
inline constexpr uint64_t kLabRecordableLimit = 10000000;
inline constexpr uint64_t kSimRecordableLimit = 1000000;
inline constexpr uint64_t kSimTickMs = 100;
inline constexpr uint64_t kPidTickMs = 100;
inline constexpr uint64_t kTimeSyncIntervalMin = 720;
inline constexpr uint64_t kTimeSyncRetryMin = 5;
}  // namespace app

namespace can {
struct CanSettings {
  std::string interface;

  static CanSettings default_settings() { return CanSettings{"can0"}; }
  std::string can_interface() const { return interface; }

  bool operator==(const CanSettings&) const = default;
};
}  // namespace can

namespace db {
struct DatabaseSettings {
  uint64_t recordable_limit = 0;

  bool operator==(const DatabaseSettings&) const = default;
};
}  // namespace db

namespace device {
struct DeviceSettings {
  std::optional<bool> default_record;
  std::optional<uint8_t> round_trip_attempts;
  std::optional<bool> round_trip;
  uint64_t timeout_ms = 0;

  // Effective values: absent means not recorded, off, 5 attempts.
  bool records_by_default() const { return default_record.value_or(false); }
  bool round_trip_enabled() const { return round_trip.value_or(false); }
  uint8_t attempts() const { return round_trip_attempts.value_or(5); }

  bool operator==(const DeviceSettings&) const = default;
};
}  // namespace device

namespace recipe {
struct RecipeSettings {
  std::optional<bool> force_kill_on_queue;
  std::optional<bool> pause_on_queue;
  std::optional<std::string> python_path;

  bool operator==(const RecipeSettings&) const = default;
};
}  // namespace recipe

namespace ws {
struct WebSocketSettings {
  uint64_t live_interval_ms = 0;
  uint64_t recordable_interval_ms = 0;

  bool operator==(const WebSocketSettings&) const = default;
};
}  // namespace ws

struct Settings {
  std::optional<app::AppSettings> app;
  can::CanSettings can;
  db::DatabaseSettings db;
  device::DeviceSettings devices;
  recipe::RecipeSettings recipe;
  serial::SerialSettings serial;
  ws::WebSocketSettings ws;

  // The built-in defaults (a present `app` without values).
  static Settings default_settings();

  bool operator==(const Settings&) const = default;
};

}  // namespace common::system::settings
