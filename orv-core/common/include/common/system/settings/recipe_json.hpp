/*
 * Tables of JSON key and member pointer for the recipe output records. They nest:
 * UpdatedRecipeFileData holds a RecipeFileData under "data", and that holds up to three FileInfo.
 */
#pragma once
// JSON forms of the recipe output records.

#include <tuple>

#include "common/json/record.hpp"
#include "common/system/settings/recipe.hpp"

template <>
struct common::json::Record<common::system::settings::recipe::FileInfo> {
  using T = common::system::settings::recipe::FileInfo;
  static constexpr std::string_view name = "FileInfo";
  // Members of type std::optional are listed through optional(), plain ones through field().
  static constexpr auto fields = std::make_tuple(field("size", &T::size), optional("name", &T::name),
                                                 field("modified", &T::modified));
};

template <>
struct common::json::Record<common::system::settings::recipe::RecipeFileData> {
  using T = common::system::settings::recipe::RecipeFileData;
  static constexpr std::string_view name = "RecipeFileData";
  // The C library defines stdout and stderr as macros, so these names appear only as key text.
  static constexpr auto fields = std::make_tuple(optional("log", &T::log), optional("stdout", &T::std_out),
                                                 optional("stderr", &T::std_err));
};

template <>
struct common::json::Record<common::system::settings::recipe::UpdatedRecipeFileData> {
  using T = common::system::settings::recipe::UpdatedRecipeFileData;
  static constexpr std::string_view name = "UpdatedRecipeFileData";
  // "log" inside "data" holds the file's facts, "log" at this level its text; likewise for the
  // other two.
  static constexpr auto fields = std::make_tuple(field("data", &T::data), optional("log", &T::log),
                                                 optional("stdout", &T::std_out), optional("stderr", &T::std_err));
};
