/*
 * Each record wraps one free-form JSON value under a fixed key, and its Record specialisation ties
 * that key to the member, so generic JSON code can write an input of 5 as {"input":5}.
 */
#pragma once
// Payload records of the recipe responses.

#include "common/json/json.hpp"
#include "orv_events/response.hpp"

namespace orv_events::response::messages {

struct GetRecipeInputMessage {
  common::json::Json input;
};
struct GetRecipePromptMessage {
  common::json::Json prompt;
};
struct GetRecipeInputValueMessage {
  common::json::Json value;
};

}  // namespace orv_events::response::messages

// The specialisation must be visible wherever the struct is converted. The string is the key on
// the wire, so changing it changes the protocol, while renaming the member alone leaves the output
// as it was.
template <>
struct common::json::Record<orv_events::response::messages::GetRecipeInputMessage> {
  using T = orv_events::response::messages::GetRecipeInputMessage;
  static constexpr std::string_view name = "GetRecipeInputMessage";
  static constexpr auto fields = std::make_tuple(field("input", &T::input));
};
template <>
struct common::json::Record<orv_events::response::messages::GetRecipePromptMessage> {
  using T = orv_events::response::messages::GetRecipePromptMessage;
  static constexpr std::string_view name = "GetRecipePromptMessage";
  static constexpr auto fields = std::make_tuple(field("prompt", &T::prompt));
};
template <>
struct common::json::Record<orv_events::response::messages::GetRecipeInputValueMessage> {
  using T = orv_events::response::messages::GetRecipeInputValueMessage;
  static constexpr std::string_view name = "GetRecipeInputValueMessage";
  static constexpr auto fields = std::make_tuple(field("value", &T::value));
};
