// The server binary in a temporary folder: start-up, ctrl-c, audit events
// written before the exit, a second instance that cannot bind.
#include <gtest/gtest.h>

#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"

namespace process_test {

TEST(Process, InterruptEndsPromptlyWithEventsWritten) {
  orv_test::TempDir d;
  int status = 0;
  const std::string out = orv_test::run_python(std::string(ORV_TEST_DIR) + "/process_client.py",
                                               orv_test::quote(ORV_APP_BIN) + " " + orv_test::quote(d.path), &status);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace process_test
