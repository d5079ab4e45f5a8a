// The server binary on a database that cannot be written: a local folder
// that fills up (a tmpfs each scenario mounts; skipped where it cannot be
// mounted), a lock held by another process.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"

namespace disk_test {

namespace {

constexpr int kSkipped = 77;

void run_scenario(const std::string& scenario) {
  orv_test::TempDir d;
  int status = 0;
  const std::string out = orv_test::run_python(
      std::string(ORV_TEST_DIR) + "/disk_client.py",
      orv_test::quote(ORV_APP_BIN) + " " + orv_test::quote(d.path) + " " + scenario, &status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out;
}

}  // namespace

TEST(Disk, AcknowledgedEventsAreStoredOnceThereIsRoom) { run_scenario("full"); }
TEST(Disk, AFullBacklogRefusesWithServiceUnavailable) { run_scenario("backlog"); }
TEST(Disk, ARunWhoseRecordCannotBeWrittenIsRefused) { run_scenario("record"); }
TEST(Disk, WhatWaitsAtAStopIsStoredByTheNextStart) { run_scenario("stop"); }
TEST(Disk, WhatWaitsAtACrashIsStoredByTheNextStartWithRoom) { run_scenario("kill"); }
TEST(Disk, RunsEndingUnderALockHaveTheirEnds) { run_scenario("lock"); }
TEST(Disk, RunsFillingTheDiskHaveTheirEnds) { run_scenario("output"); }
TEST(Disk, ARefusedForcedQueueLeavesTheRunningRun) { run_scenario("forced"); }
TEST(Disk, SteadyForcedQueuesEndEveryRunTheyStart) { run_scenario("steady"); }
TEST(Disk, ASpilledUploadOnAFullDiskIsAnsweredWithTheError) { run_scenario("upload"); }

// A database that fails is never a wrong password or a refused session.
TEST(Disk, ALockedDatabaseIsAnErrorNeverARefusal) { run_scenario("db-locked"); }
TEST(Disk, GarbageUnderTheServerIsAnErrorNeverARefusal) { run_scenario("db-garbage"); }
TEST(Disk, ARemovedDatabaseIsAnErrorNeverARefusal) { run_scenario("db-removed"); }
TEST(Disk, AReplacedDatabaseIsAnErrorNeverARefusal) { run_scenario("db-replaced"); }
TEST(Disk, AFullDiskUnderTheDatabaseIsAnErrorNeverARefusal) { run_scenario("db-full"); }

}  // namespace disk_test
