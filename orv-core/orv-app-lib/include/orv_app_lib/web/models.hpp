#pragma once
// Requests of the stored-model routes: the model kinds of the path, the path
// readers, the save and batch bodies, prepared downloads and the copy of a
// save request into a setup, layout or recipe row.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "common/types/mode.hpp"
#include "common/types/mode_json.hpp"
#include "common/types/user.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/codec.hpp"
#include "orv_app_lib/web/http.hpp"
#include "orv_app_lib/web/serde.hpp"
#include "orv_entity/layout_table.hpp"
#include "orv_entity/recipe_table.hpp"
#include "orv_entity/setup_table.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web::users::models {

enum class UserModel : std::uint8_t { Info, Layouts, LogEvents, Permissions, RecipeLogs, Recipes, Settings, Setups };

// Exact path text ("logs" for LogEvents); otherwise InvalidModel.
orv_util::Result<UserModel, error::ResponseError> user_model_from_str(std::string_view text);
std::string_view path_text(UserModel m);
// The value's name ("LogEvents").
std::string_view display(UserModel m);

enum class ModelMethod : std::uint8_t { Delete, Download };
std::optional<ModelMethod> model_method_from_str(std::string_view text);

orv_util::Result<UserModel, error::Error> get_model(const Request& req);
orv_util::Result<std::pair<common::types::user::UserId, UserModel>, error::Error> get_user_id_and_model(
    const Request& req);
orv_util::Result<std::tuple<common::types::user::UserId, UserModel, std::optional<std::int32_t>>, error::Error>
get_user_id_and_model_and_model_id(const Request& req);

// HTTP 400 with 4, 5 or 7 and its message, else 65535 "unknown"; the text
// is both the top-level message and the error's.
orv_util::Result<Response, error::Error> handle_bad_request(const Request& req,
                                                            std::optional<error::ResponseError> code);

// A model id from a string of decimal digits or an integer JSON number.
std::optional<std::int64_t> cast_to_i64(const common::json::Json& value);

struct SaveUsersModelRequestPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<SaveUsersModelRequestPayload, std::string> from_json(std::string_view text);
  bool force = false;
  std::optional<std::string> name;
  std::optional<std::int32_t> id;
  std::optional<bool> public_;
  std::optional<std::string> description;
  std::optional<common::json::Json> layout;
  std::optional<common::json::Json> setup;
  std::optional<common::json::Json> sandbox_data;
  std::optional<std::string> code;
  std::optional<bool> current;
  std::optional<std::int32_t> user_id;
  std::optional<common::types::mode::Mode> mode;

  void update_setup_model(orv_entity::setup::ActiveModel& am) const;
  void update_layout_model(orv_entity::layout::ActiveModel& am) const;
  void update_recipe_model(orv_entity::recipe::ActiveModel& am) const;
};

struct BatchModifyUsersModelsRequestPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<BatchModifyUsersModelsRequestPayload, std::string> from_json(std::string_view text);
  std::optional<std::string> method;
  std::optional<std::vector<std::int32_t>> ids;
  std::optional<std::vector<std::string>> paths;
  std::optional<bool> all;
};

struct BatchModifyUsersModelsResponsePayload {
  std::optional<bool> deleted;
  std::optional<std::uint64_t> deleted_count;
  std::optional<std::string> refresh_url;
  std::optional<std::string> link;
  std::optional<std::vector<std::int32_t>> ids;
  std::optional<std::vector<std::string>> paths;
};

// A prepared download; only the UUID has a text form.
struct DownloadUsersModelsRequestQuery {
  std::optional<std::string> uuid;  // 36-character lower-case hyphenated
  std::optional<std::vector<std::int32_t>> ids;
  std::optional<std::vector<std::string>> paths;

  static DownloadUsersModelsRequestQuery make(const std::optional<std::vector<std::int32_t>>& ids,
                                              const std::optional<std::vector<std::string>>& paths);
  // "uuid=<uuid>", or empty without one.
  std::string to_query() const;
  static orv_util::Result<DownloadUsersModelsRequestQuery, std::string> from_query(const QueryPairs& q);
};

}  // namespace orv_app_lib::web::users::models

namespace common::json {
namespace models_ = orv_app_lib::web::users::models;
template <>
struct Record<models_::SaveUsersModelRequestPayload> {
  using P = models_::SaveUsersModelRequestPayload;
  static constexpr std::string_view name = "SaveUsersModelRequestPayload";
  static constexpr auto fields = std::make_tuple(
      field("force", &P::force).via<orv_app_lib::web::serde::BoolFromIntCodec>(), field("name", &P::name),
      field("id", &P::id), field("public", &P::public_), field("description", &P::description),
      field("layout", &P::layout), field("setup", &P::setup), field("sandbox_data", &P::sandbox_data),
      field("code", &P::code), field("current", &P::current).via<orv_app_lib::web::serde::OptionalBoolFromIntCodec>(),
      field("user_id", &P::user_id), field("mode", &P::mode));
};
template <>
struct Record<models_::BatchModifyUsersModelsRequestPayload> {
  using P = models_::BatchModifyUsersModelsRequestPayload;
  static constexpr std::string_view name = "BatchModifyUsersModelsRequestPayload";
  static constexpr auto fields = std::make_tuple(
      field("method", &P::method), field("ids", &P::ids), field("paths", &P::paths),
      field("all", &P::all).via<orv_app_lib::web::serde::OptionalBoolFromIntCodec>());
};
template <>
struct Record<models_::BatchModifyUsersModelsResponsePayload> {
  using P = models_::BatchModifyUsersModelsResponsePayload;
  static constexpr std::string_view name = "BatchModifyUsersModelsResponsePayload";
  static constexpr auto fields = std::make_tuple(
      field("deleted", &P::deleted), field("deleted_count", &P::deleted_count), field("refresh_url", &P::refresh_url),
      field("link", &P::link), field("ids", &P::ids), field("paths", &P::paths));
};
}  // namespace common::json
