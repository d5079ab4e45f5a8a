/*
 * Creates a uniquely named folder for a test and removes its whole tree on destruction, beside
 * stream-based file helpers.
 */
#include "orv_test/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace orv_test {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so the template must be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::filesystem::path& p, std::string_view text, std::ios::openmode mode) {
  std::ofstream out(p, std::ios::binary | mode);
  out << text;
}

}  // namespace orv_test
