/*
 * Reports on and changes the machine and the running application: settings, clock, wifi, and
 * stopping or restarting either of them. Handlers get the shared state through app_state, and work
 * on the machine goes through the runner in SystemContext. Stopping the application is different:
 * begin_stop marks the state and broadcast then sends an event over the state's channels. Clock
 * changes and system shutdowns are also put in the audit queue for a signed-in user.
 */
#include "orv_app/api/handlers/system.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/system/network_json.hpp"
#include "common/system/power.hpp"
#include "common/system/settings_json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app/api/access.hpp"
#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/handler_response.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/system/status.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_app_lib/web/data_row.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/jobs.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_events/events.hpp"
#include "orv_util/network/rpi.hpp"
#include "system_common.hpp"

namespace orv_app::api::handlers::system {

namespace dbl = orv_app_lib::db;
namespace rpi = orv_util::network::rpi;
using common::json::Json;
using orv_app_lib::error::Error;
using web::request::render::json;

namespace {

// Used for the network scan; the call that joins a network is not given it.
constexpr std::string_view kWifiInterface = "wlan1";

// The settings rows as a caller may see them: the registration code only for
// an administrator.
web::data_row::AppSettingsData settings_rows(orv_entity::app_settings::Model row, bool is_admin) {
  // The row is a copy, so blanking the code here does not touch the stored settings.
  if (!is_admin) row.registration_code = std::nullopt;
  return web::data_row::AppSettingsData::from(row);
}

// The application settings row through a connection of this call alone;
// none when the database cannot be reached or the row neither read nor made.
std::optional<Json> app_settings_json(const common::system::SystemSettings& settings, bool is_admin) {
  auto db = orv_entity::DatabaseConnection::connect(settings.database_url(), 1);
  // No value is returned instead of an error, so get_system can still report the rest, with
  // app_settings as null, while the database is down.
  if (!db) return std::nullopt;
  auto row = dbl::app_settings::get_or_create_app_settings(*db);
  if (!row) return std::nullopt;
  return common::json::to_value(settings_rows(std::move(*row), is_admin));
}

// The interface map: empty off the appliance.
orv_util::Result<Json, Error> network_interface_data(bool on_rpi, Runner& runner) {
  Json out = Json::object();
  // Returns before the runner is used, so no adapter query is run off the appliance.
  if (!on_rpi) return out;
  auto info = rpi::adapter_info(runner);
  if (!info)
    return orv_util::err(
        Error::other("Error { description: " + orv_app_lib::error::debug_quote(info.error().description) + " }"));
  for (const auto& [name, adapter] : *info) out[name] = common::json::to_value(adapter);
  return out;
}

// The signed-in user of the session, if one is there and readable.
std::optional<web::auth::User> session_user(const web::Request& req) {
  // The session entry only decides whether there is a user. Its text must decode as a User, but
  // the decoded value is dropped and the one from access::current is returned.
  auto text = req.session.get("uid");
  if (!text) return std::nullopt;
  auto u = common::json::from_str<web::auth::User>(*text);
  if (!u) return std::nullopt;
  return access::current(req).user;
}

// The event goes to the audit queue, which waits for the database when it
// cannot be written.
orv_util::Status<Error> log_user_event(const web::Request& req, std::int32_t user_id,
                                       dbl::log_event::user::UserLogEventType kind) {
  orv_app_lib::handlers::HandlerResponse events(dbl::log_event::user::UserLogEvent{user_id, kind, std::nullopt});
  // With no queue on the request nothing is recorded and the call still succeeds; an error from an
  // existing queue is passed to the caller.
  if (auto queue = web::request::jobs::queue_handle(req)) ORV_TRY(events.queue_log_events(*queue));
  return orv_util::Ok{};
}

// Sends one event to the application's channels and reports success only once the send has gone
// through. The message says what was asked for; the work itself is done by whoever receives the
// event.
web::HandlerResult broadcast(web::Request& req, orv_events::events::GlobalEvent event, std::string message) {
  auto st = ORV_TRY(app_state(req));
  auto channels = st->channels();
  if (auto sent = channels.send(std::move(event)); !sent)
    return orv_util::err(orv_app_lib::error::to_error(sent.error()));
  return json(req, web::success_message(std::move(message)), 200);
}

}  // namespace

// Gives shared ownership of the state, so it stays alive while the handler holds the pointer. A
// request without one yields an error, never a null pointer, and callers can use the result
// without a test. It stands outside the unnamed namespace because the file upload handlers call it
// too.
orv_util::Result<std::shared_ptr<orv_app_lib::state::AppState>, Error> app_state(const web::Request& req) {
  auto st = req.app_data<orv_app_lib::state::AppState>();
  if (!st) return orv_util::err(Error::generic("Unable to retrieve AppState."));
  return st;
}

Error from_common(const common::error::Error& e) { return orv_app_lib::error::to_error(e); }

// Builds one JSON object from several sources. They differ in how failure counts: unreadable
// application settings become null, while a failed adapter query on the appliance ends the request
// with an error.
web::HandlerResult get_system(web::Request& req, const SystemContext& ctx) {
  auto st = ORV_TRY(app_state(req));
  const auto settings = st->settings();
  const bool is_admin = access::current(req).user.is_admin;
  auto app_settings = app_settings_json(*settings, is_admin);
  const auto now = orv_app_lib::system::datetime::Datetime::now();
  auto interfaces = ORV_TRY(network_interface_data(settings->deployment.rpi, *ctx.runner));

  Json out = Json::object();
  out["status"] = st->status()->to_json();
  out["system_settings"] = common::system::to_json(*settings);
  out["datetime"] = common::json::to_value(now);
  out["network_interfaces"] = std::move(interfaces);
  out["app_settings"] = app_settings ? std::move(*app_settings) : Json(nullptr);
  // Sorting makes the key order of the output independent of the order of the assignments above.
  web::RawJson data{common::json::dump(common::json::sort_keys(out))};
  return json(req, web::success_data(std::move(data), "successfully fetched system settings"), 200);
}

web::HandlerResult update_datetime(web::Request& req, web::Json<orv_app_lib::system::datetime::Datetime> body,
                                   const SystemContext& ctx) {
  auto st = ORV_TRY(app_state(req));
  // Comes before the clock is touched, so a request refused here changes nothing.
  ORV_TRY(web::request::jobs::admit(req));
  if (auto set = orv_app_lib::system::datetime::update_system_time(*body, st->settings()->deployment.rpi, *ctx.runner);
      !set)
    return orv_util::err(std::move(set).error());
  // Logged only after the clock was set, so a failed change leaves no event. Without a session
  // user the change stands and no event is queued.
  if (auto user = session_user(req))
    ORV_TRY(log_user_event(req, user->id, dbl::log_event::user::UserLogEventType::ChangedSystemDatetime));
  return json(req, web::success_message("successfully updated system date and time"), 200);
}

web::HandlerResult get_available_networks(web::Request& req, const SystemContext& ctx) {
  auto st = ORV_TRY(app_state(req));
  web::system::GetAvailableWifiNetworksResponsePayload p;
  // Off the appliance the reply carries an empty list and no scan is run.
  p.networks = st->settings()->deployment.rpi ? rpi::find_available_networks(*ctx.runner, kWifiInterface)
                                              : std::vector<std::string>{};
  return json(req, web::success_data(std::move(p), "successfully fetched available wifi networks"), 200);
}

web::HandlerResult connect_to_wifi_network(web::Request& req,
                                           web::Json<web::system::ConnectToWifiNetworkRequestPayload> body,
                                           const SystemContext& ctx) {
  auto st = ORV_TRY(app_state(req));
  // Off the appliance the join is skipped and the same reply is sent.
  if (st->settings()->deployment.rpi) {
    auto joined = rpi::connect_to_network(*ctx.runner, body->essid, body->passkey, ctx.wpa_config);
    if (!joined)
      return orv_util::err(
          Error::other("Error { description: " + orv_app_lib::error::debug_quote(joined.error().description) + " }"));
  }
  return json(req, web::success_message("successfully connected to " + body->essid), 200);
}

namespace {

// Quit and restart begin the stop here: from now on no recipe process starts.
web::HandlerResult begin_stop(web::Request& req, orv_events::events::GlobalEvent event, std::string message) {
  auto st = ORV_TRY(app_state(req));
  // Must come before the broadcast, or a recipe process could still start between the event and
  // the moment it is acted on. The state is looked up first, so a failed lookup leaves the
  // application running as before.
  st->begin_stop();
  return broadcast(req, std::move(event), std::move(message));
}

}  // namespace

web::HandlerResult quit_application(web::Request& req) {
  return begin_stop(req, orv_events::events::GlobalEvent::shutdown(), "successfully stopped application");
}

web::HandlerResult restart_application(web::Request& req) {
  return begin_stop(req, orv_events::events::GlobalEvent::restart(), "successfully restarted application");
}

web::HandlerResult update_application_settings(web::Request& req,
                                               web::Json<web::system::SetAppSettingsRequestPayload> body) {
  auto db = ORV_TRY(web::request::db::db(req));
  // Makes sure the row exists, so the update below has something to change on a new database. The
  // row itself is not used.
  if (auto row = dbl::app_settings::get_or_create_app_settings(db); !row)
    return orv_util::err(dbl::db_error(std::move(row).error()));
  auto row = dbl::app_settings::update_app_settings(db, *body);
  if (!row) return orv_util::err(dbl::db_error(std::move(row).error()));
  // Passing true keeps the registration code in the reply.
  return json(req, web::success_data(settings_rows(std::move(*row), true), "successfully updated application settings"),
              200);
}

web::HandlerResult shutdown_system(web::Request& req, const SystemContext& ctx) {
  auto st = ORV_TRY(app_state(req));
  // Logged before the power call, the reverse of update_datetime, because the process may not live
  // long enough afterwards. An error from the queue ends the request and the system is not shut
  // down.
  if (auto user = session_user(req))
    ORV_TRY(log_user_event(req, user->id, dbl::log_event::user::UserLogEventType::ShutdownSystem));
  if (auto r = common::system::power::shutdown_system(*ctx.runner, st->settings()->deployment.rpi); !r)
    return orv_util::err(from_common(r.error()));
  return json(req, web::success_message("shutting down system"), 200);
}

web::HandlerResult restart_system(web::Request& req, const SystemContext& ctx) {
  auto st = ORV_TRY(app_state(req));
  // The appliance flag is handed on to the power function and not tested here, unlike in the wifi
  // handlers.
  if (auto r = common::system::power::restart_system(*ctx.runner, st->settings()->deployment.rpi); !r)
    return orv_util::err(from_common(r.error()));
  return json(req, web::success_message("restarting system"), 200);
}

}  // namespace orv_app::api::handlers::system
