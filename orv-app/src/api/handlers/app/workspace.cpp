/*
 * Serves two fixed catalogues, of container and device types, and the requests that fill, read,
 * update and clear a user's setup. The user handlers resolve the path's user, fetch the
 * application state, call it and wrap the outcome in the common JSON reply; load_mock_setup takes
 * a setup number from the path instead. Adding devices or containers and the simulation parameters
 * go through read_path_user, so an absent id gets a 400 in their own words, while the others rely
 * on path_user. Several results are written to JSON text first and embedded raw in the reply.
 */
#include <algorithm>
#include <tuple>

#include "common/device/kinds.hpp"
#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app/api/access.hpp"
#include "orv_app/api/handlers/app.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/activate.hpp"
#include "orv_app_lib/state/mock_lab.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/response.hpp"
#include "orv_entity/recordable.hpp"
#include "orv_types/pid/json.hpp"
#include "orv_types/recipe/json.hpp"
#include "support.hpp"

namespace orv_app::api::handlers::app {

namespace render = web::request::render;
using orv_app_lib::error::ResponseError;
using orv_app_lib::error::to_error;
using Json = common::json::Json;

namespace {

// Each category lists pairs of strings, and sort_pairs compares the first of each pair, so the
// order written here is not the order sent.
constexpr std::string_view kContainerTypes = R"({
  "status": "success",
  "message": "successfully fetched container types",
  "data": {"container_types": {
    "Vials": [["4 mL vial", "4 mL vial"], ["8 mL vial", "8 mL vial"], ["10 mL vial", "10 mL vial"],
              ["20 mL vial", "20 mL vial"], ["30 mL vial", "30 mL vial"]],
    "Beakers": [["20 mL beaker", "20 mL beaker"], ["50 mL beaker", "50 mL beaker"], ["100 mL beaker", "100 mL beaker"]],
    "Bottles": [["100 mL bottle", "100 mL bottle"], ["500 mL bottle", "500 mL bottle"]],
    "Jacketed Vessels": [["10 L Jacketed Vessel", "10 L Jacketed Vessel"]],
    "Filters": [["TFF filter", "TFF filter"]],
    "Unions": [["T junction", "T junction"]],
    "Wells": [["F type well", "F type well"]]
  }}
})";

// Pairs within a category keep their order; only object keys are sorted.
void sort_pairs(Json& doc) {
  // Pairs are ordered by the characters of their first string, not by volume: the vials written as
  // 4, 8, 10, 20, 30 mL come out as 10, 20, 30, 4, 8.
  for (auto& [category, pairs] : doc["data"]["container_types"].items())
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      return a[0].template get<std::string>() < b[0].template get<std::string>();
    });
}

// Some categories hold an array of [label, kind] pairs and others a bare kind string, so a reader
// of the reply must accept both shapes. The kind strings come from the enum's own as_str, which
// keeps them in step with the device kinds used elsewhere.
std::string device_types_text() {
  using common::device::kinds::Type;
  auto kind = [](Type t) { return Json(std::string(common::device::kinds::as_str(t))); };
  auto pair = [&](const char* label, Type t) { return Json::array({label, kind(t)}); };
  Json types = Json::object();
  // Json::array is spelled out because a plain braced list of two-element arrays that start with a
  // string is taken for an object. The status and message members below rely on exactly that rule.
  types["Pumps"] = Json::array({pair("Peristaltic", Type::PeristalticPump), pair("Syringe", Type::SyringePump)});
  types["Valves"] = Json::array(
      {pair("Pinch", Type::PinchValve), pair("Solenoid", Type::SolenoidValve), Json::array({"Rotary", ""})});
  types["Temperature Probe"] = kind(Type::TemperatureProbe);
  types["pH Probe"] = kind(Type::PhProbe);
  types["Optical Density Probe"] = kind(Type::OpticalDensity);
  types["Mixer"] = kind(Type::Mixer);
  types["Balance"] = kind(Type::Balance);
  types["Mass Flow"] = Json::array({pair("Meter", Type::MassFlowMeter), pair("Controller", Type::MassFlowController)});
  types["Pressure"] = Json::array(
      {pair("Controller", Type::PressureController), pair("Transducer", Type::PressureTransducer)});
  types["(Factory)"] = Json::array({pair("Test Device", Type::TestDevice)});
  Json doc = {{"status", "success"}, {"message", "successfully fetched device types"}};
  doc["data"] = {{"device_types", std::move(types)}};
  return common::json::dump(doc);
}

// Parsing and dumping again drops the line breaks and indentation of a catalogue's source text.
// The reply is built directly, without the request, and text that does not parse becomes a json
// error.
web::HandlerResult compact(std::string_view text) {
  // Keys come out in ascending byte order.
  auto doc = common::json::parse(text);
  if (!doc) return orv_util::err(Error::json("catalogue document"));
  return web::Response::with_body(200, "application/json", common::json::dump(common::json::sort_keys(*doc)));
}

// `message` is the summary of the reply and `error_message` the detail inside its error member,
// left empty when there is nothing to add. The HTTP status is not set here; the callers pass 400
// when they render it.
web::JSONResponse<> refusal(std::string message, ResponseError code, std::string error_message = "") {
  web::JSONResponse<> r;
  r.message = std::move(message);
  r.error = web::JSONResponseError<>{code, std::move(error_message)};
  r.status = web::JSONResponseStatus::Error;
  return r;
}

template <class D>
web::HandlerResult reply(const Request& req, D data, std::string message) {
  return render::json(req, web::success_data(std::move(data), std::move(message)), 200);
}

}  // namespace

// Two sorts are at work: sort_pairs orders the arrays inside each category, then compact orders
// the object keys. The document is dumped in between because compact takes text.
HandlerResult get_container_types(Request&) {
  auto doc = common::json::from_str<Json>(kContainerTypes);
  if (!doc) return orv_util::err(Error::json("catalogue document"));
  sort_pairs(*doc);
  return compact(doc->dump());
}

HandlerResult get_device_types(Request&) { return compact(device_types_text()); }

HandlerResult load_mock_setup(Request& req) {
  auto text = req.match_info("mock_setup");
  if (!text) return orv_util::err(Error::generic("Missing mock_setup"));
  std::uint32_t n = 0;
  // One to three digits are accepted, so stoul gets at most 999 and can neither throw nor
  // overflow. Leading zeros are allowed: "007" gives 7.
  bool ok = !text->empty() && text->size() <= 3;
  for (char c : *text) ok = ok && c >= '0' && c <= '9';
  if (ok) n = static_cast<std::uint32_t>(std::stoul(std::string(*text)));
  // The bound of 255 is tested before the cast to eight bits; without it 257 would be narrowed to
  // 1 and checked as setup 1.
  if (!ok || n > 255 || !orv_app_lib::state::mock::MockLabSetup::valid(static_cast<std::uint8_t>(n)))
    return orv_util::err(Error::generic("bad mock_setup id"));
  auto state = ORV_TRY(state_of(req));
  auto r = orv_app_lib::state::load_mock_lab_devices(*state, {static_cast<std::uint8_t>(n)});
  if (!r) return orv_util::err(to_error(r.error()));
  return render::json(req, web::success_message("loaded mock lab devices"), 200);
}

// Adds a simulated device and answers with it under its new id, as in {"7": {...}}. Adding yields
// just the id, so the device is looked up again to be written out; if that lookup finds nothing,
// the client gets the same refusal as for a failed addition, without detail text.
HandlerResult add_device(Request& req, web::Json<web::app::AddDeviceRequestPayload> body) {
  auto user = read_path_user(req);
  if (!user && user.error() == PathUser::Absent)
    return render::json(req, refusal("error adding new device: missing user_id", ResponseError::DeviceAdditionError),
                        400);
  if (!user) return orv_util::err(user_id_error());
  auto state = ORV_TRY(state_of(req));
  // Whether the new device records is taken from the device settings, not from the request.
  const bool record = state->settings()->settings.devices.records_by_default();
  auto setup = state->setup(*user);
  auto id = setup.add_sim_device(body->type, *user, record);
  if (!id)
    return render::json(req, refusal("error adding new device", ResponseError::DeviceAdditionError, id.error().text()),
                        400);
  auto devices = setup.devices();
  auto device = devices.get(*id);
  if (!device) return render::json(req, refusal("error adding new device", ResponseError::DeviceAdditionError), 400);
  Json data = Json::object();
  // JSON object keys are strings, hence the conversion of the numeric id.
  data[std::to_string(*id)] = common::json::to_value(**device);
  return reply(req, web::RawJson{common::json::dump(data)}, "successfully added device");
}

// Works as add_device does: add, look up by the new id, answer with one member keyed by that id. A
// failed addition is reported without the detail text that add_device passes on.
HandlerResult add_container(Request& req, web::Json<web::app::AddContainerRequestPayload> body) {
  auto user = read_path_user(req);
  if (!user && user.error() == PathUser::Absent)
    return render::json(
        req, refusal("error adding new container: missing user_id", ResponseError::MissingRequestContent), 400);
  if (!user) return orv_util::err(user_id_error());
  auto state = ORV_TRY(state_of(req));
  auto setup = state->setup(*user);
  auto id = setup.add_container(body->type, std::nullopt, std::nullopt);
  if (!id) return render::json(req, refusal("error adding new container", ResponseError::ContainerAdditionError), 400);
  auto containers = setup.containers();
  auto c = containers.get(*id);
  if (!c) return render::json(req, refusal("error adding new container", ResponseError::ContainerAdditionError), 400);
  Json data = Json::object();
  data[std::to_string(*id)] = common::json::to_value(**c);
  return reply(req, web::RawJson{common::json::dump(data)}, "successfully added container");
}

HandlerResult get_sim_params(Request& req, web::Query<web::app::GetSimParamsPayload> q) {
  auto user = read_path_user(req);
  if (!user && user.error() == PathUser::Absent)
    return render::json(
        req, refusal("error fetching sim params: missing user_id", ResponseError::MissingRequestContent), 400);
  if (!user) return orv_util::err(user_id_error());
  auto state = ORV_TRY(state_of(req));
  // A lookup that yields no parameters is still a successful reply, with null as its data.
  auto params = state->get_device_list(*user).get_sim_params(q->device_id);
  return reply(req, web::RawJson{params ? common::json::dump(*params) : "null"}, "successfully fetched sim params");
}

HandlerResult update_sim_params(Request& req, web::Json<web::app::UpdateSimParamsPayload> body) {
  auto user = read_path_user(req);
  if (!user && user.error() == PathUser::Absent)
    return render::json(
        req, refusal("error updating sim params: missing user_id", ResponseError::MissingRequestContent), 400);
  if (!user) return orv_util::err(user_id_error());
  auto state = ORV_TRY(state_of(req));
  auto devices = state->get_device_list(*user);
  (void)devices.update_sim_params(body->device_id, body->params);
  // The parameters are read back from the list after the update instead of echoing the body, so
  // the client sees the values now held. None held gives null.
  auto params = devices.get_sim_params(body->device_id);
  return reply(req, web::RawJson{params ? common::json::dump(*params) : "null"}, "successfully updated sim params");
}

HandlerResult get_stored_params(Request& req) {
  const auto user = ORV_TRY(path_user(req));
  auto state = ORV_TRY(state_of(req));
  web::app::GetUserParamsFromStateResponsePayload p;
  p.stored_device_params = state->get_stored_device_params(user).to_json();
  p.stored_user_params = state->get_stored_user_params(user).to_json();
  return reply(req, std::move(p), "fetched stored params for user: " + user.to_string());
}

// Sends a window of the parameter rows held for this user, one for devices and one for the user's
// own. The request_id goes back with them, so a client can match a reply to its request.
HandlerResult get_stored_params_from_request(Request& req,
                                             web::Json<web::app::GetUserParamsFromDbRequestPayload> body) {
  const auto user = ORV_TRY(path_user(req));
  auto state = ORV_TRY(state_of(req));
  auto held = state->user_recordables(user);
  web::app::ParamsResponseRef p{{}, {}, body->request_id, user};
  // The window is half open: start 2 and end 5 give rows 2, 3 and 4. The loop does not check its
  // index itself, so it depends on param_window, which is given the row count, to keep start <=
  // end <= that count.
  auto take = [](const auto& rows, const std::optional<web::app::UserParamRequest>& r, web::app::ParamDataRef& out) {
    const auto w = web::app::param_window(r, rows->size());
    out.start = w.start;
    out.end = w.end;
    out.data.reserve(w.end - w.start);
    for (std::uint64_t i = w.start; i < w.end; ++i) out.data.push_back(orv_entity::recordable::to_json((*rows)[i]));
  };
  {
    // Both row views go out of scope before the reply text is written, while `held` lives until
    // the handler returns.
    auto device = held.device();
    auto users = held.user();
    take(device, body->params.device, p.device);
    take(users, body->params.user, p.user);
  }
  std::string text;
  auto r = web::write_json(text, p);
  if (!r) return orv_util::err(Error::generic("error fetching stored params for user"));
  return reply(req, web::RawJson{std::move(text)}, "fetched stored params for user: " + user.to_string());
}

HandlerResult update_user_sandbox(Request& req, web::Json<web::sandbox::UpdateUserSandboxRequestPayload> body) {
  const auto user = ORV_TRY(path_user(req));
  auto state = ORV_TRY(state_of(req));
  // A body without sandbox_data leaves the stored data as it is and still gets the success reply.
  // The data is moved out of the body, which is not read again afterwards.
  if (body->sandbox_data) state->session(user).update_sandbox_data(std::move(*body->sandbox_data));
  return reply(req, web::sandbox::UpdateUserSandboxResponsePayload{},
               "updated user sandbox data for user: " + user.to_string());
}

HandlerResult get_user_setup(Request& req) {
  const auto user = ORV_TRY(path_user(req));
  auto state = ORV_TRY(state_of(req));
  // The lambda returns a tuple of copies, so the three values stem from one read of the session
  // and stay valid after it. Devices, controllers and the other parts are fetched by separate
  // calls.
  auto [stamp, sandbox, loading] = state->session(user).read([](const web::setup::OrvSession& s) {
    return std::tuple{s.session_timestamp, s.sandbox_data, s.setup_loading};
  });
  auto devices = state->get_device_list(user).to_json();
  if (!devices) return orv_util::err(to_error(devices.error()));
  auto pids = state->get_pid_controller_list(user);
  Json pid = Json::object();
  // The ids are listed first and each controller is then looked up. An id that no longer finds one
  // is skipped, whereas a controller that cannot be converted fails the whole request.
  for (const auto id : pids.ids()) {
    auto c = pids.get(id);
    if (!c) continue;
    auto j = orv_types::pid::to_json(**c);
    if (!j) return orv_util::err(to_error(j.error()));
    pid[std::to_string(id)] = std::move(*j);
  }
  Json data = Json::object();
  data["setup_loading"] = false;
  data["session_timestamp"] = stamp ? Json(*stamp) : Json(nullptr);
  data["action_queue_error"] = false;
  data["devices"] = std::move(*devices);
  data["containers"] = state->get_container_list(user).to_json();
  data["connections"] = state->get_connection_list(user).to_json();
  // The recipe is written from its text (its input's answer may be a large
  // table) between the members before it and those after it.
  Json rest = Json::object();
  rest["pid"] = std::move(pid);
  rest["logged_in"] = false;
  Json session = Json::object();
  session["sandbox_data"] = sandbox ? common::json::to_value(*sandbox) : Json(nullptr);
  session["session_timestamp"] = stamp ? Json(*stamp) : Json(nullptr);
  session["setup_loading"] = loading ? Json(*loading) : Json(nullptr);
  rest["session"] = std::move(session);
  // The text is joined from two objects by dropping the closing brace of the first and the opening
  // brace of the second: {"a":1} and {"b":2} around a recipe R give {"a":1,"recipe":R,"b":2}. Both
  // must have at least one member, or a stray comma would be left.
  std::string text = common::json::dump(data);
  text.pop_back();
  text += ",\"recipe\":";
  text += orv_types::recipe::recipe_text(state->setup(user).recipe().to_recipe());
  text += ',';
  // The view refers to a temporary string, which lasts until the end of this statement; the append
  // has copied it by then.
  text += std::string_view(common::json::dump(rest)).substr(1);
  return reply(req, web::RawJson{std::move(text)}, "fetched setup for user: " + user.to_string());
}

HandlerResult clear_setup(Request& req) {
  const auto user = ORV_TRY(path_user(req));
  auto state = ORV_TRY(state_of(req));
  state->clear_setup(user);
  return render::json(req, web::success_message("cleared setup for user: " + user.to_string()), 200);
}

}  // namespace orv_app::api::handlers::app
