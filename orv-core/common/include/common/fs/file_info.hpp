#pragma once
// A listed file and a directory-tree node, as sent to the browser.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_util/result.hpp"
#include "orv_util/time.hpp"

namespace common::fs {

struct FileInfo {
  std::string name;  // final path component, invalid UTF-8 replaced by U+FFFD
  orv_util::time::DateTimeUtc timestamp;
  std::filesystem::path path;
  std::optional<std::string> user_id;
};

struct DirectoryInfo {
  std::string name;
  orv_util::time::DateTimeUtc timestamp;
  std::filesystem::path path;
  std::optional<std::string> user_id;
  std::optional<std::vector<DirectoryInfo>> children;  // present for directories
};

enum class JsonWriteError : std::uint8_t { InvalidUtf8Path };

// "path contains invalid UTF-8 characters".
std::string_view to_string(JsonWriteError e);

// Objects with the keys name, timestamp, path, user_id (and children), in that
// order; absent values are null.
orv_util::Result<nlohmann::ordered_json, JsonWriteError> to_json(const FileInfo& info);
orv_util::Result<nlohmann::ordered_json, JsonWriteError> to_json(const DirectoryInfo& info);

}  // namespace common::fs
