#pragma once
// The in-process server of the route tests, and the runner of the Python
// clients in this folder that drive it.

#include <string>

#include <gtest/gtest.h>

#include "orv_test/python.hpp"
#include "orv_test/server.hpp"

namespace orv_test {

// Runs one scenario of a client in this folder: `<port> <db> <args>`.
inline void run_client(const std::string& client, const orv_app_lib::server::server::RunningServer& running,
                       const Db& d, const std::string& args) {
  int status = 0;
  const std::string out = run_python(std::string(ORV_TEST_DIR) + "/" + client,
                                     std::to_string(running.port()) + " " + quote(d.path) + " " + args, &status);
  EXPECT_EQ(status, 0) << args << ":\n" << out;
}

}  // namespace orv_test
