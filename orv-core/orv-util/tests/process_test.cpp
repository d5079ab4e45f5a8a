#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "orv_test/temp_dir.hpp"
#include "orv_util/process.hpp"

extern char** environ;

namespace process_test {

namespace proc = orv_util::process;
using proc::Error;
using proc::ProcessStatus;

namespace {

// A `sleep` child that the test reaps by its own pid.
struct Child {
  pid_t pid = -1;
  Child() {
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  proc::ProcessRecord record() const { return *proc::record_process(static_cast<std::uint32_t>(pid)); }
};

// State letter from /proc, read independently of the code under test.
char proc_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const auto at = line.rfind(')');
  return at == std::string::npos ? '?' : line[at + 2];
}

// Waits until the child's state letter is one of `states`.
bool wait_state(pid_t pid, const std::string& states) {
  for (int i = 0; i < 500; ++i) {
    if (states.find(proc_state(pid)) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

Error::Kind kind(const orv_util::Status<Error>& s) { return s.error().kind; }

}  // namespace

TEST(Process, PauseResumeKillRealChild) {
  Child c;
  ASSERT_GT(c.pid, 0);
  const auto rec = c.record();
  EXPECT_EQ(rec.pid, static_cast<std::uint32_t>(c.pid));
  EXPECT_TRUE(proc::is_running(rec));

  ASSERT_TRUE(proc::pause_process_by_pid(rec));
  ASSERT_TRUE(wait_state(c.pid, "T"));
  EXPECT_EQ(proc::find_process(rec)->status, ProcessStatus::Stopped);
  EXPECT_TRUE(proc::pause_process_by_pid(rec));  // already stopped: still issued

  ASSERT_TRUE(proc::resume_process_by_pid(rec));
  ASSERT_TRUE(wait_state(c.pid, "SR"));
  EXPECT_TRUE(proc::resume_process_by_pid(rec));  // already running

  ASSERT_TRUE(proc::kill_process_by_pid(rec));
  ASSERT_TRUE(wait_state(c.pid, "Z"));
  // Ended but not yet collected: a zombie is refused and not running.
  EXPECT_EQ(proc::find_process(rec)->status, ProcessStatus::Zombie);
  EXPECT_FALSE(proc::is_running(rec));
  EXPECT_EQ(kind(proc::kill_process_by_pid(rec)), Error::Kind::NotRunning);
  EXPECT_EQ(kind(proc::pause_process_by_pid(rec)), Error::Kind::NotRunning);

  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  c.pid = -1;
  EXPECT_EQ(kind(proc::kill_process_by_pid(rec)), Error::Kind::NotFound);
  EXPECT_EQ(kind(proc::resume_process_by_pid(rec)), Error::Kind::NotFound);
  EXPECT_FALSE(proc::find_process(rec));
}

TEST(Process, RecordWithOtherStartTimeIsRefused) {
  Child c;
  ASSERT_GT(c.pid, 0);
  auto stale = c.record();
  stale.start_time += 1;  // as if the pid had been reused since it was recorded
  EXPECT_EQ(kind(proc::kill_process_by_pid(stale)), Error::Kind::NotFound);
  EXPECT_EQ(kind(proc::pause_process_by_pid(stale)), Error::Kind::NotFound);
  EXPECT_FALSE(proc::is_running(stale));
  EXPECT_FALSE(proc::find_process(stale));
  // The real process was not touched.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(proc_state(c.pid), 'T');
  EXPECT_NE(proc_state(c.pid), 'Z');
  EXPECT_TRUE(proc::is_running(c.record()));
}

TEST(Process, UnknownPids) {
  for (std::uint32_t pid : {0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(proc::record_process(pid).error().kind, Error::Kind::NotFound) << pid;
    const proc::ProcessRecord rec{pid, 0};
    EXPECT_EQ(kind(proc::pause_process_by_pid(rec)), Error::Kind::NotFound) << pid;
    EXPECT_EQ(kind(proc::resume_process_by_pid(rec)), Error::Kind::NotFound) << pid;
    EXPECT_EQ(kind(proc::kill_process_by_pid(rec)), Error::Kind::NotFound) << pid;
  }
  EXPECT_EQ((Error{Error::Kind::Os, EPERM}).text(), "Operation not permitted");
}

// The waits end true when the process ends; a live process holds them to
// their time-out (false), and a stale record or a gone pid ends them at once.
// The long time-outs only catch a wait that never ends.
TEST(Process, WaitsEndWithTheProcess) {
  using namespace std::chrono_literals;
  Child c;
  ASSERT_GT(c.pid, 0);
  const auto rec = c.record();
  const auto pid = static_cast<std::uint32_t>(c.pid);
  EXPECT_EQ(proc::read_process(pid)->parent, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(proc::wait_ended(rec, 20ms));
  EXPECT_FALSE(proc::wait_child_ended(pid, 20ms));
  auto stale = rec;
  stale.start_time += 1;
  EXPECT_TRUE(proc::wait_ended(stale, 60s));

  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    ::kill(c.pid, SIGKILL);
  });
  EXPECT_TRUE(proc::wait_child_ended(pid, 60s));
  killer.join();
  // A zombie has ended; it is still there to be reaped.
  EXPECT_TRUE(proc::wait_ended(rec, 60s));
  EXPECT_EQ(proc_state(c.pid), 'Z');
  ASSERT_EQ(::waitpid(c.pid, nullptr, 0), c.pid);
  c.pid = -1;
  EXPECT_TRUE(proc::wait_ended(rec, 60s));
  EXPECT_TRUE(proc::wait_child_ended(0x7FFFFFFFu, 60s));
}

TEST(Process, SnapshotListsOurselvesAndChildren) {
  Child c;
  ASSERT_GT(c.pid, 0);
  const auto self = *proc::record_process(static_cast<std::uint32_t>(::getpid()));
  bool found_self = false, found_child = false;
  for (const auto& p : proc::snapshot()) {
    // Its group and account come with it.
    if (p.record == self)
      found_self = p.status == ProcessStatus::Running && p.group == static_cast<std::uint32_t>(::getpgid(0)) &&
                   p.owner == static_cast<std::uint32_t>(::geteuid());
    if (p.record == c.record()) found_child = true;
  }
  EXPECT_TRUE(found_self);
  EXPECT_TRUE(found_child);
}

// Only a regular file is read; a missing file, a directory, a link planted in its place and a FIFO without a
// writer give none, the FIFO without waiting for one.
TEST(Process, ReadSmallFileNeverThrows) {
  orv_test::TempDir dir("read_small_file");
  const auto file = dir.path / "file.txt";
  orv_test::spit(file, "one\ntwo");
  const auto link = dir.path / "link";
  std::filesystem::create_symlink(file, link);
  const auto fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {file, "one\ntwo"},   {dir.path / "no-such-file", std::nullopt}, {dir.path, std::nullopt}, {link, std::nullopt},
      {fifo, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = std::async(std::launch::async, [&] { return proc::read_small_file(c.path); });
    if (read.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      // A writer lets the blocked open go before the failure is reported.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      read.wait();
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "the read blocked";
      continue;
    }
    EXPECT_EQ(read.get(), c.want);
  }
  const auto self = proc::read_small_file("/proc/self/stat");
  ASSERT_TRUE(self);
  EXPECT_NE(self->find(')'), std::string::npos);
}

}  // namespace process_test
