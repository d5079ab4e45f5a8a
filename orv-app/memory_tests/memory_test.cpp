// Resident size of the server binary under large and stalled requests, read
// from /proc by a Python client that runs it as a child.
#include <gtest/gtest.h>

#include <string>

#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"

TEST(ServerMemory, StalledBodiesAndCsvUploadsStayWithinTheirBounds) {
  orv_test::TempDir d;
  int status = 0;
  const std::string out = orv_test::run_python(std::string(ORV_TEST_DIR) + "/memory_client.py",
                                               orv_test::quote(ORV_APP_BIN) + " " + orv_test::quote(d.path), &status);
  EXPECT_EQ(status, 0) << out;
}
