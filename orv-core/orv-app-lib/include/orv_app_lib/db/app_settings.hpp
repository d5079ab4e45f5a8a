#pragma once
// The single policy row (id 1): read, create with the defaults, change, and
// cycling of the registration code.

#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/web/system.hpp"
#include "orv_entity/app_settings.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::db::app_settings {

using orv_entity::app_settings::ActiveModel;
using orv_entity::app_settings::Model;

// Applies a settings request to a change set of the policy row.
class UpdateUserSettingsModel {
 public:
  virtual ~UpdateUserSettingsModel() = default;
  virtual void update_app_settings_model(ActiveModel& am) const = 0;
};

// The request's fields as read from JSON (absent: slot left unchanged; an
// empty text empties the column).
void apply_app_settings_fields(const Model& request, ActiveModel& am);

orv_entity::DbResult<std::optional<Model>> get_app_settings_from_db(const orv_entity::DatabaseConnection& db);
ActiveModel generate_app_settings_model();
orv_entity::DbResult<Model> create_app_settings(const orv_entity::DatabaseConnection& db);
orv_entity::DbResult<Model> get_or_create_app_settings(const orv_entity::DatabaseConnection& db);
orv_entity::DbResult<Model> update_app_settings(const orv_entity::DatabaseConnection& db,
                                                const UpdateUserSettingsModel& request);
// With cycling on: a new 12-character registration code.
orv_entity::DbStatus maybe_cycle_registration_code(const orv_entity::DatabaseConnection& db);

}  // namespace orv_app_lib::db::app_settings

// The settings route's body: a settings request on the policy row.
namespace orv_app_lib::web::system {

struct SetAppSettingsRequestPayload : db::app_settings::UpdateUserSettingsModel {
  // The route body, read once in the .cpp.
  static orv_util::Result<SetAppSettingsRequestPayload, std::string> from_json(std::string_view text);
  AppSettingsRow app_settings;
  // Absent keys leave their columns alone; an empty text stores NULL.
  void update_app_settings_model(db::app_settings::ActiveModel& am) const override;
};

}  // namespace orv_app_lib::web::system

namespace common::json {
template <>
struct Record<orv_app_lib::web::system::SetAppSettingsRequestPayload> {
  static constexpr std::string_view name = "SetAppSettingsRequestPayload";
  static constexpr auto fields = std::make_tuple(
      field("app_settings", &orv_app_lib::web::system::SetAppSettingsRequestPayload::app_settings));
};
}  // namespace common::json
