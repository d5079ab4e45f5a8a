/*
 * Tests running and spawning programs, with real child processes for SystemRunner and scripted
 * answers for RecordingRunner. run collects the output and status of a finished program, while
 * spawn returns a pid that the test must wait for, peek at or hand to the background reaper.
 * Helpers read /proc to see whether a process still runs, and fork a copy of the test process to
 * play a server that ends. Waits for an expected event are polled against generous deadlines, so a
 * slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <future>
#include <thread>

#include "orv_util/command/runner.hpp"
#include "orv_test/recording_runner.hpp"

namespace command_test {

using namespace orv_util::command;
using namespace std::chrono_literals;

namespace {
// A zero timeout leaves the field unset, and a null input differs from an empty one: it leaves
// input unset too.
Invocation inv(std::vector<std::string> argv, const std::string* input = nullptr,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  Invocation i;
  i.argv = std::move(argv);
  if (input) i.input = *input;
  if (timeout.count() > 0) i.timeout = timeout;
  return i;
}
}  // namespace

TEST(SystemRunner, CapturesOutputsAndStatus) {
  SystemRunner r;
  struct Case {
    std::vector<std::string> argv;
    std::string out, err;
    int code, signal;
  } cases[] = {
      {{"/bin/echo", "a b", "$HOME;`x`"}, "a b $HOME;`x`\n", "", 0, 0},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "out\n", "err\n", 3, 0},
      {{"sh", "-c", "kill -9 $$"}, "", "", 0, 9},
      {{"true"}, "", "", 0, 0},
  };
  // The echo case shows that arguments reach the program untouched by a shell: $HOME and the
  // backquotes come back literally. A child killed by a signal has exit code 0, so success must
  // look at both numbers.
  for (const auto& c : cases) {
    auto res = r.run(inv(c.argv));
    ASSERT_TRUE(res) << c.argv[0];
    EXPECT_EQ(res->out, c.out);
    EXPECT_EQ(res->err, c.err);
    EXPECT_EQ(res->exit_code, c.code);
    EXPECT_EQ(res->signal, c.signal);
    EXPECT_EQ(res->success(), c.code == 0 && c.signal == 0);
  }
}

TEST(SystemRunner, StandardInput) {
  SystemRunner r;
  // Input larger than a pipe buffer, echoed back.
  std::string big(300000, 'x');
  // cat blocks on a full output pipe before it has read everything, so a runner that wrote the
  // whole input before reading would hang here.
  auto res = r.run(inv({"cat"}, &big));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, big);
  // Without input the program reads an empty stream.
  res = r.run(inv({"cat"}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, "");
  // A program that never reads its input does not hurt the runner.
  const std::string unread(1 << 20, 'y');
  // true exits without reading, so writing the 1 MiB runs into a closed pipe; that must count
  // neither as a failed run nor end the test process by SIGPIPE.
  res = r.run(inv({"true"}, &unread));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->success());
}

TEST(SystemRunner, StartFailureAndTimeout) {
  SystemRunner r;
  auto res = r.run(inv({"/nonexistent/program"}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Start);
  EXPECT_EQ(res.error().os_errno, ENOENT);
  // An empty argv is an error as well, not a crash.
  EXPECT_FALSE(r.run(inv({})));

  // Taken before both time-outs of 200 ms; the 5 s bound below then proves that neither sleep of
  // 10 s was waited out.
  const auto t0 = std::chrono::steady_clock::now();
  // The time-out itself is under test: the child sleeps far past it, so an
  // expiry early or late gives the same outcome.
  res = r.run(inv({"sleep", "10"}, nullptr, 200ms));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::TimedOut);
  // The child closed its outputs but keeps running.
  res = r.run(inv({"sh", "-c", "exec >/dev/null 2>&1; sleep 10"}, nullptr, 200ms));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  res = r.run(inv({"echo", "quick"}, nullptr, std::chrono::seconds(60)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, "quick\n");
}

TEST(RecordingRunner, RecordsAndScripts) {
  orv_test::RecordingRunner r;
  r.push_output("first", 0);
  r.push(orv_util::err(Error{Error::Kind::Start, ENOENT}));
  // The handler answers once the two queued results are used up, here for the third call.
  r.set_handler([](const Invocation& i) -> RunResult {
    Output o;
    o.out = i.argv.back();
    return o;
  });
  EXPECT_EQ(r.run(inv({"a", "1"}))->out, "first");
  const std::string in = "in";
  EXPECT_FALSE(r.run(inv({"b"}, &in)));
  EXPECT_EQ(r.run(inv({"c", "echoed"}))->out, "echoed");
  const std::vector<std::vector<std::string>> want = {{"a", "1"}, {"b"}, {"c", "echoed"}};
  EXPECT_EQ(r.argvs(), want);
  EXPECT_EQ(r.calls()[1].input, "in");
}

namespace {
// Rewinds first: the child wrote through the same open file, which left the shared offset at the
// end.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}
}  // namespace

TEST(SystemRunner, SpawnWithDirectoryEnvironmentAndStreams) {
  SystemRunner r;
  FILE* out = std::tmpfile();
  Launch l;
  l.argv = {"sh", "-c", "pwd; echo \"$A|$B|${HOME-unset}\"; echo e >&2; exit 4"};
  l.cwd = "/tmp";
  // The list replaces the whole environment, which is why HOME prints as unset.
  l.env = std::vector<std::string>{"A=1", "B=two words"};
  l.out = fileno(out);
  // Both streams share one descriptor, so the file keeps the order of writing and the line from
  // standard error comes last.
  l.err = fileno(out);
  auto pid = r.spawn(l);
  ASSERT_TRUE(pid) << pid.error().text();
  auto res = wait_child(*pid);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->exit_code, 4);
  EXPECT_EQ(slurp_fd(fileno(out)), "/tmp\n1|two words|unset\ne\n");
  std::fclose(out);

  // Waiting without blocking, then a signal as the end.
  pid = r.spawn({{"sleep", "10"}});
  ASSERT_TRUE(pid);
  // Two levels: the outer result tells whether the call worked, the inner optional whether the
  // child has ended.
  auto none = try_wait_child(*pid);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ::kill(*pid, SIGKILL);
  res = wait_child(*pid);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->signal, SIGKILL);
  EXPECT_FALSE(wait_child(*pid));  // already reaped

  // A missing program, an empty name and an empty argv give the same error, at spawn rather than
  // as an exit code of the child.
  for (const auto& argv :
       {std::vector<std::string>{"/nonexistent/program"}, std::vector<std::string>{""}, std::vector<std::string>{}}) {
    auto bad = r.spawn({argv});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (Error{Error::Kind::Start, ENOENT}));
  }
}

TEST(SystemRunner, BackgroundReapLeavesNoZombie) {
  SystemRunner r;
  auto pid = r.spawn({{"sh", "-c", "exit 0"}});
  ASSERT_TRUE(pid);
  reap_in_background(*pid);
  // A zombie keeps its /proc entry, so the entry's disappearance shows that the child was reaped
  // and not merely that it ended.
  const std::string proc = "/proc/" + std::to_string(*pid);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::access(proc.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(::access(proc.c_str(), F_OK), 0);
}

TEST(SystemRunner, AnEndedChildIsSeenBeforeItIsReaped) {
  SystemRunner r;
  auto pid = r.spawn({{"sleep", "10"}});
  ASSERT_TRUE(pid);
  auto running = peek_child_exit(*pid);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ::kill(*pid, SIGTERM);
  // A zombie shows its end, as often as asked, and stays to be reaped.
  std::optional<Output> seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polled, as the signal takes effect some time after kill has returned.
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    if (auto p = peek_child_exit(*pid); p && *p)
      seen = **p;
    else
      std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->signal, SIGTERM);
  auto again = peek_child_exit(*pid);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->signal, SIGTERM);
  auto reaped = wait_child(*pid);
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->signal, SIGTERM);
  // Once reaped, the pid is no child any more, and the peek fails with ECHILD.
  EXPECT_EQ(peek_child_exit(*pid).error(), (Error{Error::Kind::Io, ECHILD}));

  // The background waiter hands the exit on while the child is still there.
  pid = r.spawn({{"sh", "-c", "exit 3"}});
  ASSERT_TRUE(pid);
  std::promise<std::pair<int, bool>> told;
  const pid_t child = *pid;
  reap_in_background(child, [&told, child](const Output& out) {
    // Peeks from within the callback; finding the exit status there proves that reaping comes
    // after it.
    auto still = peek_child_exit(child);
    told.set_value({out.exit_code, still && *still && (*still)->exit_code == 3});
  });
  auto f = told.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const auto [code, unreaped] = f.get();
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(unreaped) << "the exit is known before the child is reaped";
}

namespace {

// Whether `pid` still runs (a zombie does not).
bool running(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  // The program name stands in parentheses and may itself hold a parenthesis or a space, so the
  // last one is searched. The state letter is two characters on: in "12 (sh) S" the parenthesis is
  // at 6 and the state at 8.
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// A zombie counts as ended, so this also works for a process that the test cannot reap itself.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return !running(pid);
}

// Runs `body` in a forked copy of this process; what it writes to the given
// descriptor comes back once the copy has ended.
std::string in_forked_server(const std::function<void(int)>& body) {
  int p[2];
  if (::pipe(p) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    // The body runs in the child, which then leaves by _exit, so no exit handlers or buffered
    // output of the test process run twice.
    body(p[1]);
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has closed its write end, so the loop stops when no process holds one; a lasting
  // grandchild that inherited it would hold up the read.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  (void)wait_child(child);
  return out;
}

}  // namespace

// A recipe-like child leads its own group, gets /dev/null for a terminal
// as standard input, and is killed once the server that started it ends,
// whichever thread started it.
TEST(SystemRunner, ChildInItsOwnGroupEndsWithTheServer) {
  SystemRunner r;
  for (const bool own : {false, true}) {
    Launch l{{"sleep", "10"}};
    l.own_group = own;
    auto pid = r.spawn(l);
    ASSERT_TRUE(pid);
    // A group leader's group id is its own pid; otherwise the child stays in the group of the test
    // process.
    EXPECT_EQ(::getpgid(*pid), own ? *pid : ::getpgid(0)) << own;
    ::kill(*pid, SIGKILL);
    (void)wait_child(*pid);
  }

  // Started from a thread that ends at once: the child runs on.
  pid_t lasting = 0;
  std::thread([&] {
    Launch l{{"sleep", "10"}};
    l.ends_with_server = true;
    // lasting stays 0 if the spawn fails, which the assertion after join catches.
    if (auto pid = r.spawn(l)) lasting = *pid;
  }).join();
  ASSERT_GT(lasting, 0);
  // On Linux a parent-death signal fires when the creating thread ends, not the whole process. The
  // pause gives such a signal time to show.
  std::this_thread::sleep_for(200ms);
  auto still = try_wait_child(lasting);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "ended with the thread that started it";
  ::kill(lasting, SIGKILL);
  (void)wait_child(lasting);

  // The server ends: its child goes too; one not armed stays.
  for (const bool armed : {true, false}) {
    const std::string text = in_forked_server([armed](int out) {
      Launch l{{"sleep", "30"}};
      l.ends_with_server = armed;
      auto pid = SystemRunner().spawn(l);
      const std::string t = pid ? std::to_string(*pid) : "0";
      (void)!::write(out, t.data(), t.size());
    });
    // The orphan's pid arrives as text through the pipe; 0 means that the spawn failed.
    const pid_t orphan = std::atoi(text.c_str());
    ASSERT_GT(orphan, 0);
    // An armed child has up to 10 s to go; an unarmed one is watched for 1 s and must still run.
    // Its sleep of 30 s outlasts both limits, so it cannot end by itself meanwhile.
    EXPECT_EQ(ends_within(orphan, armed ? 10s : 1s), armed) << armed;
    ::kill(orphan, SIGKILL);
  }

  // Standard input a terminal: a child of its own group reads /dev/null.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  for (const bool own : {true, false}) {
    const std::string seen = in_forked_server([&](int out) {
      // The terminal replaces standard input in the forked copy, leaving the test's own alone;
      // O_NOCTTY keeps it from becoming the controlling terminal.
      const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
      ::dup2(tty, STDIN_FILENO);
      // readlink prints what its own descriptor 0 refers to, so the output names the input that
      // the child was given.
      Launch l{{"readlink", "/proc/self/fd/0"}};
      l.own_group = own;
      l.out = out;
      if (auto pid = SystemRunner().spawn(l)) (void)wait_child(*pid);
    });
    EXPECT_EQ(seen, own ? "/dev/null\n" : slave + "\n") << own;
  }
  ::close(master);
}

TEST(RecordingRunner, RecordsSpawns) {
  orv_test::RecordingRunner r;
  r.push_spawn(pid_t(4321));
  Launch l;
  l.argv = {"python3", "-c", "pass"};
  l.cwd = "/srv";
  EXPECT_EQ(r.spawn(l).value(), 4321);
  // One pid was queued, so the second spawn gets the default error, yet it is recorded too.
  EXPECT_EQ(r.spawn(l).error(), (Error{Error::Kind::Start, ENOSYS}));
  ASSERT_EQ(r.launches().size(), 2u);
  EXPECT_EQ(r.launches()[0], l);
  // Spawns are recorded apart from the calls to run.
  EXPECT_TRUE(r.calls().empty());
}

}  // namespace command_test
