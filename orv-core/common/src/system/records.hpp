/*
 * Compile-time tables give the layout of the settings file, one Record per section. Conversion
 * starts at SystemSettings and descends through its members, each section type bringing its own
 * table, down to plain values; the device map is the one place where a custom codec steps in. Keys
 * are string literals paired with member pointers, so renaming a C++ member leaves the file format
 * alone, while changing a literal breaks existing files. PalDevice, Pal and SystemSettings do not
 * set extra_ignored; the other records do.
 */
#pragma once
// Record forms of settings.toml. Private: the JSON view masks the session
// key (settings_json.cpp), the file keeps it.

#include <tuple>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"

namespace common::system::records {

// The `devices` map of the peripheral section: keys must name a peripheral.
struct PalDevicesCodec {
  using Map = std::map<pal::PeriphKey, pal::PalDevice>;
  // Returns a Result because a key that names no peripheral has to fail the read. The std::map
  // holds one device per key.
  static json::Result<Map> read(const json::Json& v);
  // Iterating a std::map goes in key order, so the order in which devices were first listed is not
  // kept.
  static json::Json write(const Map& m);
};

}  // namespace common::system::records

namespace common::json {

template <>
struct Record<system::servers::ServerSettings> {
  using T = system::servers::ServerSettings;
  static constexpr std::string_view name = "ServerSettings";
  static constexpr bool extra_ignored = true;
  // For the tcp entry, these two values are also what a recipe process receives as ORV_TCP_ADDRESS
  // and ORV_TCP_PORT.
  static constexpr auto fields = std::make_tuple(field("ip", &T::ip), field("port", &T::port));
};

template <>
struct Record<system::servers::Servers> {
  using T = system::servers::Servers;
  static constexpr std::string_view name = "Servers";
  static constexpr bool extra_ignored = true;
  // All three servers use field, so a section that names only some of them is incomplete.
  static constexpr auto fields = std::make_tuple(field("http", &T::http), field("ws", &T::ws), field("tcp", &T::tcp));
};

template <>
struct Record<system::deployment::Deployment> {
  using T = system::deployment::Deployment;
  static constexpr std::string_view name = "Deployment";
  static constexpr bool extra_ignored = true;
  // Only rpi has to be given. The secret key is listed like any other value, so output built from
  // this record contains it and belongs in the file, not in a reply to a client. Without a serial
  // number, recipe processes are started with no ORV_SERIAL_NUMBER set by the server.
  static constexpr auto fields = std::make_tuple(field("rpi", &T::rpi), optional("serial_number", &T::serial_number),
                                                 optional("secret_key", &T::secret_key),
                                                 optional("systemctl_unit_name", &T::systemctl_unit_name));
};

template <>
struct Record<system::settings::app::AppSettings> {
  using T = system::settings::app::AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr bool extra_ignored = true;
  // Every entry is optional, in keeping with the app section itself being optional in Settings.
  static constexpr auto fields = std::make_tuple(
      optional("lab_recordable_limit", &T::lab_recordable_limit),
      optional("sim_recordable_limit", &T::sim_recordable_limit), optional("sim_tick_ms", &T::sim_tick_ms),
      optional("pid_tick_ms", &T::pid_tick_ms), optional("time_sync_interval_min", &T::time_sync_interval_min),
      optional("time_sync_retry_min", &T::time_sync_retry_min));
};

template <>
struct Record<system::settings::can::CanSettings> {
  using T = system::settings::can::CanSettings;
  static constexpr std::string_view name = "CanSettings";
  static constexpr bool extra_ignored = true;
  static constexpr auto fields = std::make_tuple(field("interface", &T::interface));
};

template <>
struct Record<system::settings::db::DatabaseSettings> {
  using T = system::settings::db::DatabaseSettings;
  static constexpr std::string_view name = "DatabaseSettings";
  static constexpr bool extra_ignored = true;
  static constexpr auto fields = std::make_tuple(field("recordable_limit", &T::recordable_limit));
};

template <>
struct Record<system::settings::device::DeviceSettings> {
  using T = system::settings::device::DeviceSettings;
  static constexpr std::string_view name = "DeviceSettings";
  static constexpr bool extra_ignored = true;
  // The timeout is the one value a device section must supply; recording and round-trip options
  // may be left out.
  static constexpr auto fields = std::make_tuple(
      optional("default_record", &T::default_record), optional("round_trip_attempts", &T::round_trip_attempts),
      optional("round_trip", &T::round_trip), field("timeout_ms", &T::timeout_ms));
};

template <>
struct Record<system::settings::recipe::RecipeSettings> {
  using T = system::settings::recipe::RecipeSettings;
  static constexpr std::string_view name = "RecipeSettings";
  static constexpr bool extra_ignored = true;
  // An absent python_path passes here and shows up only when a recipe is queued, as a
  // QueuingError. An absent pause_on_queue is not the same as false: the recipe command treats it
  // as true and sets ORV_PAUSE_ON_QUEUE to 1.
  static constexpr auto fields = std::make_tuple(optional("force_kill_on_queue", &T::force_kill_on_queue),
                                                 optional("pause_on_queue", &T::pause_on_queue),
                                                 optional("python_path", &T::python_path));
};

template <>
struct Record<system::settings::ws::WebSocketSettings> {
  using T = system::settings::ws::WebSocketSettings;
  static constexpr std::string_view name = "WebSocketSettings";
  static constexpr bool extra_ignored = true;
  // Both intervals use field, so no fallback is expressed for either one here.
  static constexpr auto fields = std::make_tuple(field("live_interval_ms", &T::live_interval_ms),
                                                 field("recordable_interval_ms", &T::recordable_interval_ms));
};

template <>
struct Record<system::settings::serial::SerialInterfaceSettings> {
  using T = system::settings::serial::SerialInterfaceSettings;
  static constexpr std::string_view name = "SerialInterfaceSettings";
  static constexpr bool extra_ignored = true;
  // Nothing is required, so an entry can state just the values it wants to set, for example a
  // baud_rate alone.
  static constexpr auto fields = std::make_tuple(
      optional("baud_rate", &T::baud_rate), optional("discovery_delay_ms", &T::discovery_delay_ms),
      optional("port", &T::port), optional("rediscovery_duration_ms", &T::rediscovery_duration_ms),
      optional("rediscovery_interval_ms", &T::rediscovery_interval_ms), optional("shared_bus", &T::shared_bus),
      optional("transmit_interval_ms", &T::transmit_interval_ms), optional("block", &T::block));
};

template <>
struct Record<system::settings::serial::SerialSettings> {
  using T = system::settings::serial::SerialSettings;
  static constexpr std::string_view name = "SerialSettings";
  static constexpr bool extra_ignored = true;
  // Both parts may be absent, yet Settings lists serial with field: the section has to exist even
  // when it is empty.
  static constexpr auto fields = std::make_tuple(optional("common", &T::common), optional("ports", &T::ports));
};

template <>
struct Record<system::settings::Settings> {
  using T = system::settings::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr bool extra_ignored = true;
  // Only app may be missing. The other six sections must be present, including recipe and serial,
  // whose own entries are all optional. A new section added with field would make settings files
  // written before it fail to load; optional avoids that.
  static constexpr auto fields = std::make_tuple(optional("app", &T::app), field("can", &T::can), field("db", &T::db),
                                                 field("devices", &T::devices), field("recipe", &T::recipe),
                                                 field("serial", &T::serial), field("ws", &T::ws));
};

template <>
struct Record<system::pal::PalDevice> {
  using T = system::pal::PalDevice;
  static constexpr std::string_view name = "PalDevice";
  // A device needs only its name; type, settings and config may each be absent.
  static constexpr auto fields = std::make_tuple(field("name", &T::name), optional("type", &T::type),
                                                 optional("settings", &T::settings), optional("config", &T::config));
};

template <>
struct Record<system::pal::Pal> {
  using T = system::pal::Pal;
  static constexpr std::string_view name = "Pal";
  // The codec is named explicitly so that device keys are checked as peripherals instead of going
  // through the default form for a map.
  static constexpr auto fields = std::make_tuple(
      optional("event_interval_ms", &T::event_interval_ms), optional("status_interval_ms", &T::status_interval_ms),
      optional("devices", &T::devices).via<system::records::PalDevicesCodec>());
};

template <>
struct Record<system::SystemSettings> {
  using T = system::SystemSettings;
  static constexpr std::string_view name = "SystemSettings";
  // The root and the whole peripheral section may be left out; servers, settings and deployment
  // may not. The secret key is reached from here through deployment, so the caution given there
  // applies to the complete record as well.
  static constexpr auto fields = std::make_tuple(optional("root", &T::root), field("servers", &T::servers),
                                                 field("settings", &T::settings), field("deployment", &T::deployment),
                                                 optional("pal", &T::pal));
};

}  // namespace common::json
