/*
 * Gathers small helpers for the entity models: the reduced user form, reserved names, the default
 * settings row, the short JSON form of recorded values, and common getters for stored documents.
 * The settings path runs from the environment through initial_registration_code into new_cfr21.
 * ActivatableModel holds one of several document models in a variant, and its getters forward to
 * whichever one is held.
 */
#include <cstdlib>

#include "orv_entity/activatable.hpp"
#include "orv_entity/app_settings.hpp"
#include "orv_entity/layout.hpp"
#include "orv_entity/recordable.hpp"
#include "orv_entity/user.hpp"
#include "orv_util/password.hpp"

namespace orv_entity {

namespace user {
// Takes `m` by value and moves out its ModelSmall part; whatever Model adds to that is destroyed
// with `m`.
ModelSmall ModelSmall::from(Model m) { return std::move(static_cast<ModelSmall&>(m)); }

// The match is exact and case-sensitive, so "Admin" or " admin" is not reserved.
bool is_reserved_username(std::string_view name) { return name == "admin" || name == "guest"; }
}  // namespace user

namespace app_settings {
std::string new_registration_code() { return orv_util::password::random_string(12); }

std::string initial_registration_code() {
  // getenv gives null for an unset variable; the `*v` test treats an empty one the same way, so
  // both fall back to a random code.
  const char* v = std::getenv("INITIAL_REGISTRATION_CODE");
  return v && *v ? std::string(v) : new_registration_code();
}

Model new_cfr21() {
  Model m;
  m.id = 1;
  m.registration_code = initial_registration_code();
  m.cycle_registration_code = false;
  m.password_expiration_days = 365;
  m.allowed_failed_login_attempts = 5;
  m.failed_login_lockout_min = 5;
  m.log_file_purge_days = 30;
  return m;
}
}  // namespace app_settings

namespace recordable {
namespace {
constexpr ColumnDef small_cols[] = {
    {"timestamp", "timestamp", ColumnKind::BigInteger},
    {"value", "value", ColumnKind::Json},
};
constexpr ColumnDef named_cols[] = {
    {"device_id", "deviceId", ColumnKind::SmallUnsigned},
    {"name", "name", ColumnKind::String},
    {"timestamp", "timestamp", ColumnKind::BigInteger},
    {"value", "value", ColumnKind::Json},
};
}  // namespace
std::span<const ColumnDef> small_columns() { return small_cols; }
std::span<const ColumnDef> small_named_columns() { return named_cols; }

Json to_json(const ModelSmallNamed& m) {
  Json j = Json::object();
  // Without a device the "dk" key is left out altogether, while "n", "t" and "v" are written as
  // null when empty.
  if (m.device_id) j["dk"] = *m.device_id;
  j["n"] = m.name ? Json(*m.name) : Json(nullptr);
  j["t"] = m.timestamp ? Json(*m.timestamp) : Json(nullptr);
  j["v"] = m.value ? *m.value : Json(nullptr);
  return j;
}
}  // namespace recordable

std::optional<Json> ActivatableModel::setup() const {
  return std::visit([](const auto& m) { return m.setup; }, v_);
}
std::optional<Json> ActivatableModel::sandbox_data() const {
  return std::visit([](const auto& m) { return m.sandbox_data; }, v_);
}
std::optional<std::string> ActivatableModel::code() const {
  // get_if yields null unless a recipe is held, so other documents report no code.
  if (auto* r = std::get_if<recipe::Model>(&v_)) return r->code;
  return std::nullopt;
}
std::optional<std::string> ActivatableModel::name() const {
  return std::visit([](const auto& m) { return m.name; }, v_);
}
std::string ActivatableModel::to_json_text() const {
  return std::visit([](const auto& m) { return orv_entity::to_json_text(m); }, v_);
}

}  // namespace orv_entity
