#pragma once
// JSON reading of uploaded setup, layout and recipe documents and of the
// settings request's policy fields through the
// record toolkit: object or array form, repeated keys refused, nesting limited.

#include <string_view>

#include "common/json/json.hpp"
#include "orv_entity/app_settings_table.hpp"
#include "orv_entity/layout_table.hpp"
#include "orv_entity/recipe_table.hpp"
#include "orv_entity/setup_table.hpp"

namespace orv_entity {

// RFC 3339 text with any offset, held in UTC; written with "Z".
struct TimestampCodec {
  static common::json::Result<Timestamp> read(const common::json::Json& v);
  static common::json::Json write(const Timestamp& t);
};

// A JSON column's value, held with its keys sorted (sorted_json).
struct SortedJsonCodec {
  static common::json::Result<Json> read(const common::json::Json& v) { return sorted_json(v); }
  static common::json::Json write(const Json& v) { return v; }
};

// One record from JSON text; the toolkit's texts on failure.
template <class M>
common::json::Result<M> model_from_json(std::string_view text) {
  return common::json::from_str<M>(text);
}

}  // namespace orv_entity

template <>
struct common::json::Record<orv_entity::setup::Model> {
  using M = orv_entity::setup::Model;
  static constexpr std::string_view name = "Model";
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id), field("name", &M::name), field("setup", &M::setup).via<orv_entity::SortedJsonCodec>(),
      field("sandbox_data", &M::sandbox_data).via<orv_entity::SortedJsonCodec>(), field("description", &M::description),
      field("timestamp", &M::timestamp).via<orv_entity::TimestampCodec>(), field("public", &M::public_),
      field("user_id", &M::user_id));
};

template <>
struct common::json::Record<orv_entity::layout::Model> {
  using M = orv_entity::layout::Model;
  static constexpr std::string_view name = "Model";
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id), field("name", &M::name), field("layout", &M::layout).via<orv_entity::SortedJsonCodec>(),
      field("description", &M::description), field("timestamp", &M::timestamp).via<orv_entity::TimestampCodec>(),
      field("public", &M::public_), field("user_id", &M::user_id));
};

template <>
struct common::json::Record<orv_entity::recipe::Model> {
  using M = orv_entity::recipe::Model;
  static constexpr std::string_view name = "Model";
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id), field("name", &M::name), field("code", &M::code),
      field("setup", &M::setup).via<orv_entity::SortedJsonCodec>(),
      field("sandbox_data", &M::sandbox_data).via<orv_entity::SortedJsonCodec>(), field("description", &M::description),
      field("timestamp", &M::timestamp).via<orv_entity::TimestampCodec>(), field("public", &M::public_),
      field("user_id", &M::user_id), field("layout", &M::layout).via<orv_entity::SortedJsonCodec>());
};

// The policy fields of a settings request; "id" is not read.
template <>
struct common::json::Record<orv_entity::app_settings::Model> {
  using M = orv_entity::app_settings::Model;
  static constexpr std::string_view name = "Model";
  static constexpr auto fields = std::make_tuple(
      field("registration_code", &M::registration_code), field("cycle_registration_code", &M::cycle_registration_code),
      field("password_expiration_days", &M::password_expiration_days),
      field("allowed_failed_login_attempts", &M::allowed_failed_login_attempts),
      field("failed_login_lockout_min", &M::failed_login_lockout_min),
      field("log_file_purge_days", &M::log_file_purge_days), field("time_sync_address", &M::time_sync_address));
};
