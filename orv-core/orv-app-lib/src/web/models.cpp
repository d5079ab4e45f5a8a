/*
 * Reads the user and model parts of a request path, decodes the save, batch and download requests,
 * and copies saved fields into database records. The path helpers build on each other: the model
 * is read first, then the user id, then an optional model id, and the first failure is returned.
 * Save payloads touch only the columns they carry, apart from Public. Download requests are tied
 * together by a UUID that is created here, written into a query and read back in one normal form.
 */
#include "orv_app_lib/web/models.hpp"

#include "orv_app_lib/web/json_body.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <limits>
#include <random>

#include "orv_app_lib/web/request/render.hpp"

namespace orv_app_lib::web::users::models {

using error::ResponseError;

namespace {
struct ModelNames {
  UserModel model;
  std::string_view path;
  std::string_view display;
};
// path_text and display index this table by the enum's numeric value, so the entries must stay in
// the enum's order and none may be left out. A new model needs its row at the matching position.
constexpr std::array<ModelNames, 8> kModels{{
    {UserModel::Info, "info", "Info"},
    {UserModel::Layouts, "layouts", "Layouts"},
    {UserModel::LogEvents, "logs", "LogEvents"},
    {UserModel::Permissions, "permissions", "Permissions"},
    {UserModel::RecipeLogs, "recipe_logs", "RecipeLogs"},
    {UserModel::Recipes, "recipes", "Recipes"},
    {UserModel::Settings, "settings", "Settings"},
    {UserModel::Setups, "setups", "Setups"},
}};

std::optional<std::int32_t> parse_i32(std::string_view t) {
  std::int32_t v = 0;
  // from_chars does not accept a leading plus, so it is taken off first.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be used up: "12a" stops at the a and gives no value, and so does a
  // number outside the 32-bit range.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view t) {
  std::int64_t v = 0;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

orv_util::Result<common::types::user::UserId, error::Error> read_user_id(const Request& req) {
  auto text = req.match_info("user_id");
  if (!text) return orv_util::err(error::Error(ResponseError::MissingRequestContent));
  auto id = common::types::user::UserId::parse(std::string_view(*text));
  if (!id) return orv_util::err(error::Error(ResponseError::InvalidRequestContent));
  return *id;
}
}  // namespace

orv_util::Result<UserModel, ResponseError> user_model_from_str(std::string_view text) {
  for (const auto& m : kModels)
    if (m.path == text) return m.model;
  return orv_util::err(ResponseError::InvalidModel);
}

std::string_view path_text(UserModel m) { return kModels[static_cast<std::size_t>(m)].path; }
std::string_view display(UserModel m) { return kModels[static_cast<std::size_t>(m)].display; }

std::optional<ModelMethod> model_method_from_str(std::string_view text) {
  if (text == "delete") return ModelMethod::Delete;
  if (text == "download") return ModelMethod::Download;
  return std::nullopt;
}

orv_util::Result<UserModel, error::Error> get_model(const Request& req) {
  auto text = req.match_info("models");
  if (!text) return orv_util::err(error::Error(ResponseError::InvalidRequestContent));
  auto m = user_model_from_str(*text);
  if (!m) return orv_util::err(error::Error(m.error()));
  return *m;
}

orv_util::Result<std::pair<common::types::user::UserId, UserModel>, error::Error> get_user_id_and_model(
    const Request& req) {
  // The model is read before the user id, so when both are bad the caller sees the model's error.
  auto m = ORV_TRY(get_model(req));
  auto id = ORV_TRY(read_user_id(req));
  return std::pair{id, m};
}

orv_util::Result<std::tuple<common::types::user::UserId, UserModel, std::optional<std::int32_t>>, error::Error>
get_user_id_and_model_and_model_id(const Request& req) {
  auto [id, m] = ORV_TRY(get_user_id_and_model(req));
  std::optional<std::int32_t> model_id;
  if (auto text = req.match_info("model_id")) {
    // For recipe logs, the word "log" may stand where the id would be and leaves model_id empty,
    // just as a missing segment does. Other text must parse as a 32-bit integer.
    if (!(m == UserModel::RecipeLogs && *text == "log")) {
      model_id = parse_i32(*text);
      if (!model_id) return orv_util::err(error::Error(ResponseError::MissingRequestContent));
    }
  }
  return std::tuple{id, m, model_id};
}

orv_util::Result<Response, error::Error> handle_bad_request(const Request& req, std::optional<ResponseError> code) {
  // Only the three codes below are passed on to the client; any other code, or none, is reported
  // as Unknown. The status is 400 in each case.
  ResponseError c = ResponseError::Unknown;
  if (code && (*code == ResponseError::MissingRequestContent || *code == ResponseError::InvalidRequestContent ||
               *code == ResponseError::InvalidModel))
    c = *code;
  std::string text(error::message(c));
  JSONResponse<> env;
  env.message = text;
  env.error = JSONResponseError<>{c, text};
  env.status = JSONResponseStatus::Error;
  return request::render::json(req, env, 400);
}

std::optional<std::int64_t> cast_to_i64(const common::json::Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // An optional sign, then digits only.
    std::string_view t = s;
    std::string_view digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? t.substr(1) : t;
    // Without this test "+-5" would lose its plus in parse_i64 and be accepted as -5. "-42" and
    // "+7" pass, while "1.5", " 7" and a lone sign do not.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return parse_i64(t);
  }
  // Unsigned values are handled before the general integer case so that one too big for a signed
  // result is refused: 9223372036854775808 gives no value, and 9223372036854775807 is the largest
  // accepted.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

void SaveUsersModelRequestPayload::update_setup_model(orv_entity::setup::ActiveModel& am) const {
  using C = orv_entity::setup::Column;
  if (name) am.set(C::Name, *name);
  if (setup) am.set_json(C::Setup, *setup);
  if (sandbox_data) am.set_json(C::SandboxData, *sandbox_data);
  if (description) am.set(C::Description, *description);
  if (user_id) am.set(C::UserId, *user_id);
  // Written on each call, unlike the fields above, so a payload without it stores false even if
  // the record was public before.
  am.set(C::Public, public_.value_or(false));
}

void SaveUsersModelRequestPayload::update_layout_model(orv_entity::layout::ActiveModel& am) const {
  using C = orv_entity::layout::Column;
  if (name) am.set(C::Name, *name);
  if (layout) am.set_json(C::Layout, *layout);
  if (description) am.set(C::Description, *description);
  if (user_id) am.set(C::UserId, *user_id);
  am.set(C::Public, public_.value_or(false));
}

// Follows the same rule as the setup and layout versions: an absent field leaves its column unset
// in am, and Public falls back to false.
void SaveUsersModelRequestPayload::update_recipe_model(orv_entity::recipe::ActiveModel& am) const {
  using C = orv_entity::recipe::Column;
  if (name) am.set(C::Name, *name);
  if (code) am.set(C::Code, *code);
  if (setup) am.set_json(C::Setup, *setup);
  if (sandbox_data) am.set_json(C::SandboxData, *sandbox_data);
  if (description) am.set(C::Description, *description);
  if (user_id) am.set(C::UserId, *user_id);
  am.set(C::Public, public_.value_or(false));
}

namespace {
std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The generator failed: fall back to the system's random device.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version digit to 4, so 0xAB becomes 0x4B. The next line forces the top two bits of
  // byte 8 to the binary variant 10, so 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give digit groups of 8, 4, 4, 4 and 12, which makes the
    // 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

// Accepts only the hyphenated 36-character form and lowers its letters, so the same UUID sent in
// capitals compares equal as text to the one made by new_uuid_v4. The version and variant digits
// are not checked.
std::optional<std::string> normalize_uuid(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}
}  // namespace

DownloadUsersModelsRequestQuery DownloadUsersModelsRequestQuery::make(
    const std::optional<std::vector<std::int32_t>>& ids, const std::optional<std::vector<std::string>>& paths) {
  return DownloadUsersModelsRequestQuery{new_uuid_v4(), ids, paths};
}

// Only the uuid travels in the query. The ids and paths stay in the object made here, so
// from_query returns them empty and the uuid has to link the two.
std::string DownloadUsersModelsRequestQuery::to_query() const { return uuid ? "uuid=" + *uuid : std::string(); }

orv_util::Result<DownloadUsersModelsRequestQuery, std::string> DownloadUsersModelsRequestQuery::from_query(
    const QueryPairs& q) {
  bool repeated = false;
  auto v = query_value(q, "uuid", &repeated);
  if (repeated) return orv_util::err(std::string("duplicate field `uuid`"));
  DownloadUsersModelsRequestQuery out;
  // A missing uuid is not an error; it leaves the field empty, and to_query would then give empty
  // text.
  if (v) {
    auto u = normalize_uuid(*v);
    if (!u) return orv_util::err(std::string("invalid UUID: ") + *v);
    out.uuid = std::move(*u);
  }
  return out;
}

}  // namespace orv_app_lib::web::users::models

namespace orv_app_lib::web::users::models {

orv_util::Result<BatchModifyUsersModelsRequestPayload, std::string> BatchModifyUsersModelsRequestPayload::from_json(
    std::string_view text) {
  return web::read_json_body<BatchModifyUsersModelsRequestPayload>(text);
}
orv_util::Result<SaveUsersModelRequestPayload, std::string> SaveUsersModelRequestPayload::from_json(
    std::string_view text) {
  return web::read_json_body<SaveUsersModelRequestPayload>(text);
}

}  // namespace orv_app_lib::web::users::models
