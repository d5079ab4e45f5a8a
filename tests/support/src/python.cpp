/*
 * Runs a script through the shell and reads its pipe to the end before waiting for it to exit.
 */
#include "orv_test/python.hpp"

#include <cstdio>

namespace orv_test {

std::string run_python(const std::string& script, const std::string& args, int* status) {
  const std::string cmd = "python3 " + script + " " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A wait status, not an exit code: on Linux an exit with 3 arrives as 768.
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace orv_test
