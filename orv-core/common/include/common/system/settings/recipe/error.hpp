/*
 * Pairs a failure code with a message and declares their text forms.
 */
#pragma once
// Recipe failures.

#include <string>

namespace common::system::settings::recipe::error {

enum class RecipeErrorCode { QueuingError, Generic };

std::string to_string(RecipeErrorCode c);

struct RecipeError {
  RecipeErrorCode code;
  std::string message;

  // "Recipe Error: <code> - <message>"
  std::string text() const;
  std::string debug() const;
  // Equal codes with different messages compare unequal.
  bool operator==(const RecipeError&) const = default;
};

}  // namespace common::system::settings::recipe::error
