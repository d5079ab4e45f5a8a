/*
 * Gives the recipe slot's records, prompts, input requests and status messages their JSON form.
 * Enums and answers have codecs of their own, and the structs list their keys in Record tables
 * that lean on those codecs. The two text functions at the end write an input or a whole slot
 * straight to a string, which spares a large CSV answer the detour through a JSON tree.
 */
#pragma once
// JSON forms of the recipe slot's records.

#include "common/json/json.hpp"
#include "common/system/settings/recipe_json.hpp"
#include "orv_types/recipe/prompt.hpp"
#include "orv_types/recipe/recipe.hpp"

// Written as its text; read strictly from one of the eleven texts.
template <>
struct common::json::Codec<orv_types::recipe::RecipeStatus> {
  // Strict, so an unknown status fails the read instead of turning into RecipeStatus::Unknown,
  // which has a text of its own.
  static Result<orv_types::recipe::RecipeStatus> read(const Json& v);
  static Json write(orv_types::recipe::RecipeStatus s) { return Json(std::string(orv_types::recipe::to_str(s))); }
};

// Written as its text; any other string reads as "text_input".
template <>
struct common::json::Codec<orv_types::recipe::InputType> {
  // The fallback belongs to this codec: input_type_from_str itself gives none for an unknown text.
  // A request for a type "slider" is thus read as a text input.
  static Result<orv_types::recipe::InputType> read(const Json& v);
  static Json write(orv_types::recipe::InputType t) { return Json(std::string(orv_types::recipe::to_str(t))); }
};

// Read as the JSON value it is; a CSV table is written as its records.
template <>
struct common::json::Codec<orv_types::recipe::InputValue> {
  // Accepts every JSON value, null included, and never produces a CSV table. A table that is
  // written and read back therefore returns as plain nested arrays, yet still compares equal,
  // because InputValue compares the JSON forms.
  static Result<orv_types::recipe::InputValue> read(const Json& v) { return orv_types::recipe::InputValue(v); }
  // Builds the full tree: two records of two fields become [["a","b"],["c","d"]], with a JSON
  // string for every field. For large tables use input_text or recipe_text.
  static Json write(const orv_types::recipe::InputValue& v) { return v.to_json(); }
};

// `object_only` is set for prompts, inputs and the two messages that carry them, but not for the
// slot and status records below. Keep that difference when adding a table.
template <>
struct common::json::Record<orv_types::recipe::Prompt> {
  using T = orv_types::recipe::Prompt;
  static constexpr std::string_view name = "Prompt";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field("message", &T::message), field("timeout_s", &T::timeout_s),
                                                 field("start_time", &T::start_time),
                                                 field("pause_recipe", &T::pause_recipe));
};

// Starts with the same four keys as Prompt. `options` and `rows` are lists of raw JSON values, so
// their content is not checked against `input_type` here.
template <>
struct common::json::Record<orv_types::recipe::Input> {
  using T = orv_types::recipe::Input;
  static constexpr std::string_view name = "Input";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(
      field("message", &T::message), field("timeout_s", &T::timeout_s), field("start_time", &T::start_time),
      field("pause_recipe", &T::pause_recipe), field("input_type", &T::input_type), field("options", &T::options),
      field("rows", &T::rows), field("dtype", &T::dtype), field("value", &T::value));
};

// The prompt sits one level down, under the key "prompt", and not at the top of the message.
template <>
struct common::json::Record<orv_types::recipe::SetRecipePromptMessage> {
  using T = orv_types::recipe::SetRecipePromptMessage;
  static constexpr std::string_view name = "SetRecipePromptMessage";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field("prompt", &T::prompt));
};

template <>
struct common::json::Record<orv_types::recipe::SetRecipeInputMessage> {
  using T = orv_types::recipe::SetRecipeInputMessage;
  static constexpr std::string_view name = "SetRecipeInputMessage";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field("input", &T::input));
};

// `pid` is the process id of the run, not a PID controller. The run details kept in RecipeRun,
// such as the exit status and the process record, have no key here, so a slot's JSON does not
// carry them.
template <>
struct common::json::Record<orv_types::recipe::Recipe> {
  using T = orv_types::recipe::Recipe;
  static constexpr std::string_view name = "Recipe";
  static constexpr auto fields = std::make_tuple(
      field("status", &T::status), field("prompt", &T::prompt), field("input", &T::input),
      field("started_at", &T::started_at), field("finished_at", &T::finished_at), field("last_ping", &T::last_ping),
      field("pid", &T::pid), field("host", &T::host), field("process_kind", &T::process_kind), field("code", &T::code),
      field("name", &T::name), field("file_data", &T::file_data));
};

// RecipeStatusData::from derives `active` from the status: paused gives true, queued gives false.
// In the JSON they are two separate keys, so a reader of this record gets `active` as sent, not
// recomputed.
template <>
struct common::json::Record<orv_types::recipe::RecipeStatusData> {
  using T = orv_types::recipe::RecipeStatusData;
  static constexpr std::string_view name = "RecipeStatusData";
  static constexpr auto fields = std::make_tuple(field("status", &T::status), field("active", &T::active));
};

template <>
struct common::json::Record<orv_types::recipe::RecipeStatusPayloadMessage> {
  using T = orv_types::recipe::RecipeStatusPayloadMessage;
  static constexpr std::string_view name = "RecipeStatusPayloadMessage";
  static constexpr auto fields = std::make_tuple(field("device_id", &T::device_id), field("name", &T::name),
                                                 field("messages", &T::messages), field("actions", &T::actions));
};

// `status` is free text here, not a RecipeStatus, so the strict codec above does not apply to it;
// the emergency-resume question leaves it empty.
template <>
struct common::json::Record<orv_types::recipe::RecipeStatusPayload> {
  using T = orv_types::recipe::RecipeStatusPayload;
  static constexpr std::string_view name = "RecipeStatusPayload";
  static constexpr auto fields = std::make_tuple(field("action", &T::action), field("status", &T::status),
                                                 field("error", &T::error), field("messages", &T::messages));
};

namespace orv_types::recipe {

// Compact JSON text of the input as common::json::dump(to_value(input))
// writes it (keys sorted with `sorted_keys`); its answer is written from
// its text form, so a CSV table never becomes a tree.
std::string input_text(const Input& input, bool sorted_keys = false);
// The same for a whole slot record.
std::string recipe_text(const Recipe& recipe);

}  // namespace orv_types::recipe
