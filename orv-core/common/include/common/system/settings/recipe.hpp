#pragma once
// Recipe output files and their incremental poll.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/error/error.hpp"
#include "common/system/command.hpp"
#include "orv_util/result.hpp"

namespace common::system::settings::recipe {

// Facts of one recipe output file; in a poll request `size` is the offset
// up to which the client already holds the text.
struct FileInfo {
  uint64_t size = 0;
  std::optional<std::string> name;
  uint64_t modified = 0;

  // Absent when the metadata cannot be read.
  static std::optional<FileInfo> from_path(const std::filesystem::path& path);

  bool operator==(const FileInfo&) const = default;
};

struct RecipeFileData {
  std::optional<FileInfo> log;
  std::optional<FileInfo> std_out;  // "stdout"
  std::optional<FileInfo> std_err;  // "stderr"

  bool operator==(const RecipeFileData&) const = default;
};

struct UpdatedRecipeFileData {
  RecipeFileData data;
  std::optional<std::string> log;
  std::optional<std::string> std_out;  // "stdout"
  std::optional<std::string> std_err;  // "stderr"

  bool operator==(const UpdatedRecipeFileData&) const = default;
};

// The standard-output and standard-error files of a recipe run, opened with
// what they hold (the run before may still write them) and emptied by
// `start` once that run has ended.
struct OutputFiles {
  ::common::system::command::OwnedFd stdout_file;
  ::common::system::command::OwnedFd stderr_file;

  // Empties both.
  void start() const;
};

// Whole seconds since the Unix epoch; 0 before it.
uint64_t system_time_to_seconds(std::chrono::system_clock::time_point t);

// The file's facts and its text from `offset` on, at most 1 MiB, each
// invalid UTF-8 sequence (one cut by `offset` included) as U+FFFD. Inside the
// file the returned size is offset + the bytes read, and a sequence cut short
// at the end is held back for the next read; past the end the text is empty
// and the size the file's current one. A missing file, a
// link on the way or anything but a regular file gives (absent, absent); the
// open never blocks.
orv_util::Result<std::pair<std::optional<FileInfo>, std::optional<std::string>>, ::common::error::Error>
read_offset_file(const std::filesystem::path& path, uint64_t offset);
// As above for `rel` below the folder `root`, no link below it followed.
orv_util::Result<std::pair<std::optional<FileInfo>, std::optional<std::string>>, ::common::error::Error>
read_offset_file(const std::filesystem::path& root, const std::filesystem::path& rel, uint64_t offset);

}  // namespace common::system::settings::recipe
