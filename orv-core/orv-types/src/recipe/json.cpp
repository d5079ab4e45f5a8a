/*
 * Reads recipe enums from JSON strings and writes tables, inputs and recipes as JSON. To avoid a
 * Json tree for a large value, the text functions detach it from a copy, convert the rest, and
 * splice the value's own text in under its key. A live recipe is written the same way, from data
 * gathered under its read lock.
 */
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
  // Unknown text falls back to TextInput, unlike an unknown status, which is an error.
  return orv_types::recipe::input_type_from_str(*s).value_or(orv_types::recipe::InputType::TextInput);
}

}  // namespace common::json

namespace orv_types::recipe {

namespace {

// The compact text of an object whose member `key` is written as `raw`.
std::string object_text(const common::json::Json& obj, std::string_view key, std::string_view raw) {
  // raw goes in unquoted and unchecked, so it must be complete JSON, and it is written just where
  // obj already has the key.
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : obj.items()) {
    if (!first) out += ',';
    first = false;
    out += common::json::quote(k);
    out += ':';
    if (k == key)
      out += raw;
    else
      out += common::json::dump(v);
  }
  out += '}';
  return out;
}

}  // namespace

common::json::Json CsvTable::to_json() const {
  common::json::Json out = common::json::Json::array();
  // ends_ holds the end offset of each field across all records, so f and start run on from row to
  // row. With width_ 2, the text "ab" and ends 2, 2 give the row "ab", "".
  std::size_t f = 0, start = 0;
  for (std::size_t r = 0; r < records_; ++r) {
    common::json::Json row = common::json::Json::array();
    for (std::size_t c = 0; c < width_; ++c, ++f) {
      row.push_back(text_.substr(start, ends_[f] - start));
      start = ends_[f];
    }
    out.push_back(std::move(row));
  }
  return out;
}

void CsvTable::write_json(std::string& out) const {
  out += '[';
  std::size_t f = 0, start = 0;
  for (std::size_t r = 0; r < records_; ++r) {
    if (r) out += ',';
    out += '[';
    for (std::size_t c = 0; c < width_; ++c, ++f) {
      if (c) out += ',';
      out += common::json::quote(std::string_view(text_).substr(start, ends_[f] - start));
      start = ends_[f];
    }
    out += ']';
  }
  out += ']';
}

std::string InputValue::to_text(bool sorted_keys) const {
  // A table is written as arrays of strings, so it has no keys to sort.
  if (!table_) return common::json::dump(sorted_keys ? common::json::sort_keys(json_) : json_);
  std::string out;
  table_->write_json(out);
  return out;
}

std::string input_text(const Input& input, bool sorted_keys) {
  Input head = input;
  head.value.reset();
  auto j = common::json::to_value(head);
  if (sorted_keys) j = common::json::sort_keys(j);
  if (!input.value) return common::json::dump(j);
  return object_text(j, "value", input.value->to_text(sorted_keys));
}

std::string recipe_text(const Recipe& recipe) {
  Recipe head = recipe;
  head.input.reset();
  const auto j = common::json::to_value(head);
  if (!recipe.input) return common::json::dump(j);
  return object_text(j, "input", input_text(*recipe.input));
}

std::string UserRecipe::to_live_text() const {
  common::json::Json out = common::json::Json::object();
  std::optional<Input> input;
  {
    // The lock covers just the gathering; the input text, which may be long, is made after the
    // release so that writers need not wait.
    auto guard = read();
    const Recipe& r = *guard;
    out["status"] = common::json::to_value(r.status);
    out["prompt"] = common::json::to_value(r.prompt);
    // The null marks the place that object_text fills, and stays as the value when there is no
    // input.
    out["input"] = nullptr;
    out["data"] = common::json::to_value(r.file_data);
    input = r.input;  // an answer's table is shared, not copied
  }
  if (!input) return common::json::dump(out);
  return object_text(out, "input", input_text(*input));
}

}  // namespace orv_types::recipe
