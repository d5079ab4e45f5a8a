#pragma once
// Finding, reading and printing settings.toml.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"
#include "common/system/command.hpp"
#include "common/system/system_settings.hpp"
#include "orv_util/result.hpp"

namespace common::system::toml {

inline constexpr const char* kFileName = "settings.toml";

struct Found {
  std::filesystem::path path;
  command::OwnedFd file;  // open for reading
};

struct Finder {
  // Searches upward from the working directory and opens the file found.
  static orv_util::Result<Found, error::IoError> find(std::string_view file_name);
};

// The nearest regular file `file_name` at or above `directory`; kind
// not-found with "path not found" when there is none.
orv_util::Result<std::filesystem::path, error::IoError> find(const std::filesystem::path& directory,
                                                             std::string_view file_name);

// The record of the file found from the working directory. Parse and record
// errors are I/O errors of kind other carrying the reader's text. The keys
// the record does not know ("recipe.pyhton_path") are added to `unknown`.
orv_util::Result<SystemSettings, error::IoError> read(std::vector<std::string>* unknown = nullptr);

// The TOML text that `SystemSettings::write` stores.
orv_util::Result<std::string, error::Error> to_string(const SystemSettings& settings);

// The record from TOML text (reader's text on failure).
orv_util::Result<SystemSettings, std::string> from_str(std::string_view text);

}  // namespace common::system::toml
