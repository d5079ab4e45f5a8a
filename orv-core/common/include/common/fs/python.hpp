#pragma once
// Python packages of the recipes' interpreter: the uploaded wheel file, its
// installation and the listing of installed packages.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"
#include "common/fs/files.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/result.hpp"

namespace common::fs::python {

struct PythonSetup {
  std::optional<std::string> python_path;  // the recipe setting
  bool rpi = false;                        // on the appliance commands run through sudo
  std::filesystem::path package_dir;       // <root>/temp/.python
};

using Package = std::pair<std::string, std::string>;

// The wheel file for an uploaded name: its final component, which must be a
// wheel file name (name-version[-build]-python-abi-platform.whl).
orv_util::Result<std::filesystem::path, error::Error> wheel_file_path(const PythonSetup& setup,
                                                                      std::string_view file_name);

// Starts the wheel of that name afresh: an empty file replaces an earlier
// wheel or a link at its name; the wheel directory is made as needed.
orv_util::Status<error::Error> clear_and_create_python_package_install_archive(const PythonSetup& setup,
                                                                               std::string_view file_name);

orv_util::Result<BufferedWriter, error::Error> append_to_python_package_install_archive(const PythonSetup& setup,
                                                                                        std::string_view file_name);

// pip install --upgrade <wheel>; the wheel's path on success.
orv_util::Result<std::filesystem::path, error::Error> install_python_package_from_whl(
    orv_util::command::CommandRunner& runner, const PythonSetup& setup, std::string_view file_name);

// pip list --format=freeze, as (name, version) pairs.
orv_util::Result<std::vector<Package>, error::Error> get_installed_python_packages(
    orv_util::command::CommandRunner& runner, const PythonSetup& setup);

// "a==b==c" gives ("a", "b==c"); no "==" gives none.
std::optional<Package> parse_package_line(std::string_view line);

}  // namespace common::fs::python
