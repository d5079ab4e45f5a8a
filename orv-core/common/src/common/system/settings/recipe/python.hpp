#pragma once
// Facts of the product's own Python package as the installer reports them.

#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/json/record.hpp"
#include "common/system/settings/recipe/error.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/result.hpp"

namespace common::system::settings::recipe {

namespace python {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string location;

  // From the "Key: value" lines of "pip show".
  static orv_util::Result<PackageInfo, error::RecipeError> from_str(std::string_view report);
  bool operator==(const PackageInfo&) const = default;
};

}  // namespace python

// "pip show orvane" with the interpreter (never through sudo); none without one.
orv_util::Result<std::optional<python::PackageInfo>, ::common::error::Error> get_orvane_package_info(
    orv_util::command::CommandRunner& runner, const std::optional<std::string>& python_path);

}  // namespace common::system::settings::recipe

template <>
struct common::json::Record<common::system::settings::recipe::python::PackageInfo> {
  using P = common::system::settings::recipe::python::PackageInfo;
  static constexpr std::string_view name = "PackageInfo";
  static constexpr auto fields = std::make_tuple(field("name", &P::name), field("version", &P::version),
                                                 field("location", &P::location));
};
