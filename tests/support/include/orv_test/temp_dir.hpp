#pragma once
// A fresh temporary folder per test, removed with everything in it afterwards,
// and whole-file reads and writes.

#include <filesystem>
#include <ios>
#include <string>
#include <string_view>

namespace orv_test {

class TempDir {
 public:
  // A new folder below the system's temporary folder, named after `prefix`.
  explicit TempDir(std::string_view prefix = "orv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
};

// The file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// Writes `text` to the file (truncating, or with std::ios::app appending).
void spit(const std::filesystem::path& p, std::string_view text, std::ios::openmode mode = std::ios::trunc);

}  // namespace orv_test
