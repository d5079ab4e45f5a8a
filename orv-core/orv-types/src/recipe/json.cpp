#include "orv_types/recipe/json.hpp"

namespace common::json {

Result<orv_types::recipe::RecipeStatus> Codec<orv_types::recipe::RecipeStatus>::read(const Json& v) {
  auto s = Codec<std::string>::read(v);
  if (!s) return orv_util::err(std::move(s).error());
  auto st = orv_types::recipe::recipe_status_from_str(*s);
  if (!st) return orv_util::err(Error::invalid_value(describe(v), "a recipe status"));
  return *st;
}

Result<orv_types::recipe::InputType> Codec<orv_types::recipe::InputType>::read(const Json& v) {
  auto s = Codec<std::string>::read(v);
  if (!s) return orv_util::err(std::move(s).error());
  return orv_types::recipe::input_type_from_str(*s).value_or(orv_types::recipe::InputType::TextInput);
}

}  // namespace common::json

namespace orv_types::recipe {

common::json::Json UserRecipe::to_live() const {
  auto guard = read();
  const Recipe& r = *guard;
  common::json::Json out = common::json::Json::object();
  out["status"] = common::json::to_value(r.status);
  out["prompt"] = common::json::to_value(r.prompt);
  out["input"] = common::json::to_value(r.input);
  out["data"] = common::json::to_value(r.file_data);
  return out;
}

}  // namespace orv_types::recipe
