// Starts of the server binary in a temporary folder: ports already taken, a
// second server on one application root, the start after a crash, databases
// a start cannot serve on, stop signals during the start, SIGQUIT.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"

namespace start_test {

namespace {

void run_scenario(const std::string& scenario) {
  orv_test::TempDir d;
  int status = 0;
  const std::string out = orv_test::run_python(
      std::string(ORV_TEST_DIR) + "/start_client.py",
      orv_test::quote(ORV_APP_BIN) + " " + orv_test::quote(d.path) + " " + scenario, &status);
  // Cases that need the right to mount are left out where it is missing.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out;
}

}  // namespace

TEST(Start, EachTakenPortEndsTheStart) { run_scenario("ports"); }
TEST(Start, OneServerPerApplicationRoot) { run_scenario("second"); }
TEST(Start, TheStartAfterACrashEndsItsRecipes) { run_scenario("crash"); }
TEST(Start, ARecordOfAnotherBootIsOnlyRemoved) { run_scenario("stale"); }
TEST(Start, ADatabaseThatCannotServeEndsTheStart) { run_scenario("unserved"); }
TEST(Start, AStopSignalDuringTheStartStopsIt) { run_scenario("early"); }
TEST(Start, QuitStopsAsTermDoes) { run_scenario("quit"); }

}  // namespace start_test
