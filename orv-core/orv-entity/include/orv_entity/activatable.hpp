#pragma once
// A stored setup or recipe wrapped so that the live session can load it.

#include <variant>

#include "orv_entity/recipe_table.hpp"
#include "orv_entity/setup_table.hpp"

namespace orv_entity {

class ActivatableModel {
 public:
  explicit ActivatableModel(recipe::Model m) : v_(std::move(m)) {}
  explicit ActivatableModel(setup::Model m) : v_(std::move(m)) {}

  std::optional<Json> setup() const;
  std::optional<Json> sandbox_data() const;
  std::optional<std::string> code() const;  // always empty for a setup
  std::optional<std::string> name() const;

  // The JSON form of the wrapped row, with nothing around it.
  std::string to_json_text() const;

 private:
  std::variant<recipe::Model, setup::Model> v_;
};

}  // namespace orv_entity
