#pragma once
// Runs the Python oracles and clients of the tests.

#include <filesystem>
#include <string>

namespace orv_test {

// Runs `python3 <script> <args>` (args as shell words) and returns its standard
// output and error; its wait status goes to `status` when given.
std::string run_python(const std::string& script, const std::string& args, int* status = nullptr);

// The path in single quotes, as one shell word.
std::string quote(const std::filesystem::path& p);

}  // namespace orv_test
