/*
 * Gives each test its own directory, deleted when the guard object dies, and runs Python through
 * the shell, where paths wrapped by the quoting helper stay one word.
 */
#pragma once
// Temporary folders and the Python oracle for database tests.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace orv_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-db-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the mutable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports removal failures without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the oracle script with arguments; its standard output.
inline std::string run_python(const std::string& script, const std::string& args, int* status = nullptr) {
  const std::string cmd = "python3 " + script + " " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  // This is pclose's raw wait status: on Linux, exit code 1 arrives as 256.
  if (status) *status = rc;
  return out;
}

inline std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace orv_test
