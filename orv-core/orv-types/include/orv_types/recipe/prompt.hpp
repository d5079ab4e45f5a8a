#pragma once
// Prompts and input requests posted by a running recipe.

#include <cstdint>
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

struct Input {
  std::string message;
  std::optional<std::uint64_t> timeout_s;
  std::int64_t start_time = 0;
  std::optional<bool> pause_recipe;
  InputType input_type = InputType::TextInput;
  std::vector<common::json::Json> options;
  std::vector<common::json::Json> rows;
  std::string dtype;
  std::optional<common::json::Json> value;

  // Stores a copy of the answer, replacing any earlier one.
  void set_value(const common::json::Json& v) { value = v; }
  bool operator==(const Input&) const = default;
};

struct SetRecipePromptMessage {
  Prompt prompt;
};

struct SetRecipeInputMessage {
  Input input;
};

}  // namespace orv_types::recipe
