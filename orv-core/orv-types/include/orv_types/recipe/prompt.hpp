#pragma once
// Prompts and input requests posted by a running recipe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"

namespace orv_types::recipe {

struct Prompt {
  std::string message;
  std::optional<std::uint64_t> timeout_s;
  std::int64_t start_time = 0;
  std::optional<bool> pause_recipe;
  bool operator==(const Prompt&) const = default;
};

enum class InputType : std::uint8_t { Dropdown = 0, TextInput = 1, Buttons = 2, Table = 3, Csv = 4 };

std::string_view to_str(InputType t);
// Strict: only the exact text of a type.
std::optional<InputType> input_type_from_str(std::string_view text);

// A CSV answer held compactly: the text of every field back to back and the
// end of each. As JSON it is an array of records, each an array of texts.
class CsvTable {
 public:
  CsvTable() = default;
  // `ends`: the end offset in `text` of each field, record after record.
  CsvTable(std::string text, std::vector<std::uint32_t> ends, std::size_t width, std::size_t records)
      : text_(std::move(text)), ends_(std::move(ends)), width_(width), records_(records) {}

  std::size_t records() const { return records_; }
  std::size_t width() const { return width_; }
  common::json::Json to_json() const;
  // Appends the compact JSON text, as common::json::dump(to_json()) writes it.
  void write_json(std::string& out) const;
  bool operator==(const CsvTable&) const = default;

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
  std::size_t width_ = 0;
  std::size_t records_ = 0;
};

// An input's answer: a JSON value, or a CSV table that copies share.
class InputValue {
 public:
  InputValue(common::json::Json v = nullptr) : json_(std::move(v)) {}  // NOLINT: a JSON value is an answer
  explicit InputValue(std::shared_ptr<const CsvTable> table) : table_(std::move(table)) {}

  common::json::Json to_json() const { return table_ ? table_->to_json() : json_; }
  // Compact JSON text, as common::json::dump(to_json()) writes it (with the
  // keys of every object sorted with `sorted_keys`).
  std::string to_text(bool sorted_keys = false) const;
  bool operator==(const InputValue& o) const { return to_json() == o.to_json(); }

 private:
  common::json::Json json_;
  std::shared_ptr<const CsvTable> table_;
};

struct Input {
  std::string message;
  std::optional<std::uint64_t> timeout_s;
  std::int64_t start_time = 0;
  std::optional<bool> pause_recipe;
  InputType input_type = InputType::TextInput;
  std::vector<common::json::Json> options;
  std::vector<common::json::Json> rows;
  std::string dtype;
  std::optional<InputValue> value;

  // Stores the answer, replacing any earlier one.
  void set_value(InputValue v) { value = std::move(v); }
  bool operator==(const Input&) const = default;
};

struct SetRecipePromptMessage {
  Prompt prompt;
};

struct SetRecipeInputMessage {
  Input input;
};

}  // namespace orv_types::recipe
