// The server binary under one user's floods (resets of a 7 MB setup's GETs,
// recipes queued on 8 connections): another user is served all along.
#include <gtest/gtest.h>

#include <string>

#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"

namespace floods_test {

TEST(Floods, AnotherUserIsServedWhileOneFloods) {
  orv_test::TempDir d;
  int status = 0;
  const std::string out = orv_test::run_python(std::string(ORV_TEST_DIR) + "/floods_client.py",
                                               orv_test::quote(ORV_APP_BIN) + " " + orv_test::quote(d.path), &status);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace floods_test
