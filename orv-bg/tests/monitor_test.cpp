// The recipe monitor against real child processes and real output files.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/system/system_settings.hpp"
#include "orv_test/net.hpp"
#include "orv_app_lib/state/recipe.hpp"
#include "orv_bg/bg/monitor.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_test/temp_dir.hpp"

namespace monitor_test {

namespace {

namespace fs = std::filesystem;
using orv_app_lib::db::log_event::system::SystemLogEvent;
using orv_app_lib::db::log_event::system::SystemLogEventType;
using orv_bg::bg::monitor::ProcessInformation;
using orv_types::recipe::RecipeStatus;
using UserId = common::types::user::UserId;

using Root = orv_test::TempDir;

// Missing parent directories are made first, because the per-user output paths need not exist yet.
// The stream truncates on opening, so a second call replaces the content, and binary mode keeps
// the byte count exact: writing "a" and then "abc" leaves a file of 3 bytes, which the size checks
// rely on.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A child that sleeps until it is killed; reaped at the end.
struct Child {
  // -1 stands for no child. It must not reach kill(), where -1 addresses all processes the caller
  // may signal, so end() returns early for a pid that is not above zero.
  pid_t pid = -1;
  Child() {
    orv_util::command::SystemRunner runner;
    // A failed spawn leaves pid at -1; the tests that go on to stop or continue the child assert a
    // positive pid first.
    if (auto r = runner.spawn({{"sleep", "60"}})) pid = *r;
  }
  // Kills and then waits, so after the return the pid is no longer held by a zombie. Resetting it
  // to -1 makes a second call, such as the one from the destructor, do nothing rather than signal
  // a pid the system may have given to another process.
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    (void)orv_util::command::wait_child(pid);
    pid = -1;
  }
  // Also covers a failed ASSERT, which returns from the test body before an explicit end() is
  // reached.
  ~Child() { end(); }
};

// One server state over a temporary directory, with the monitor driven by hand. Member order
// matters: root is built first because the settings lambda reads its path, and it is destroyed
// last, after the state that uses files under it.
struct Fixture {
  Root root;
  orv_app_lib::state::AppState state{256, [&] {
                                       auto s = common::system::SystemSettings::default_settings();
                                       s.root = root.path.string();
                                       return s;
                                     }()};
  // Kept across pass() calls, so what the monitor remembers from one pass is there for the next.
  ProcessInformation info;

  // Runs one monitor pass and returns the events of that pass alone, since the response starts
  // empty on each call. std::get throws on an event of another kind, so the monitor must log
  // system events here and nothing else.
  std::vector<SystemLogEvent> pass() {
    orv_app_lib::handlers::HandlerResponse events;
    EXPECT_TRUE(orv_bg::bg::monitor::monitor_recipe(state, info, events));
    std::vector<SystemLogEvent> out;
    for (const auto& e : events.log_events) out.push_back(std::get<SystemLogEvent>(e.event));
    return out;
  }
  // The handle works on the user's shared record: tests fetch it once, and later reads through it
  // show what a pass has changed.
  orv_types::recipe::UserRecipe recipe(const UserId& u) { return state.setup(u).recipe(); }
};

// What happens to the child before the pass. Ended kills it without telling the recipe, while
// KilledByServer goes through kill_recipe() first; that call is what makes the difference between
// an end that is judged and a killed status that is kept.
enum class Proc { Ended, KilledByServer, Alive, Stopped };

TEST(RecipeMonitor, StatusFollowsTheProcessAndItsStderr) {
  struct Case {
    UserId user;
    RecipeStatus before;
    Proc proc;
    std::string stderr_text;
    RecipeStatus after;
    // nullopt means the pass must log nothing.
    std::optional<SystemLogEventType> event;
    std::string detail_tail;  // the end of the detail after the pid
  };
  // An Ended child is killed with signal 9 and reaped by the test itself, yet with empty stderr a
  // running recipe is expected to complete: the pass has the vanished process, the stderr text and
  // the reported status to go by. The row that starts as Killed shows that the status word alone
  // is not enough, as no kill_recipe() call was made for that run.
  const std::vector<Case> cases{
      {UserId::lab(), RecipeStatus::Running, Proc::Ended, "", RecipeStatus::Complete,
       SystemLogEventType::RecipeCompleted, " completed in lab mode"},
      {UserId::user(4), RecipeStatus::Running, Proc::Ended, "", RecipeStatus::Complete,
       SystemLogEventType::RecipeCompleted, " completed in sim mode"},
      {UserId::user(4), RecipeStatus::Running, Proc::Ended, "Traceback\nValueError\n", RecipeStatus::Failed,
       SystemLogEventType::RecipeFailed, " failed in sim mode: Traceback\nValueError\n"},
      // "killed" is kept only for the run the server killed, whatever its stderr.
      {UserId::user(4), RecipeStatus::Running, Proc::KilledByServer, "", RecipeStatus::Killed, std::nullopt, ""},
      {UserId::user(4), RecipeStatus::Running, Proc::KilledByServer, "boom", RecipeStatus::Killed, std::nullopt, ""},
      {UserId::user(4), RecipeStatus::Killed, Proc::Ended, "", RecipeStatus::Complete,
       SystemLogEventType::RecipeCompleted, " completed in sim mode"},
      // The run's own failure report holds; the stderr text is the detail when there is one.
      {UserId::user(4), RecipeStatus::CommError, Proc::Ended, "", RecipeStatus::CommError,
       SystemLogEventType::RecipeFailed, " failed in sim mode: comm error"},
      {UserId::user(4), RecipeStatus::CompilationError, Proc::Ended, "SyntaxError", RecipeStatus::CompilationError,
       SystemLogEventType::RecipeFailed, " failed in sim mode: SyntaxError"},
      {UserId::user(4), RecipeStatus::Running, Proc::Alive, "warning", RecipeStatus::Running, std::nullopt, ""},
      {UserId::user(4), RecipeStatus::Queued, Proc::Stopped, "", RecipeStatus::Queued, std::nullopt, ""},
      {UserId::user(4), RecipeStatus::Running, Proc::Stopped, "", RecipeStatus::Paused, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // New state, record and monitor memory for each case, so no row depends on the one before it.
    Fixture f;
    const auto text = c.user.to_string();
    const auto label = text + " " + std::string(orv_types::recipe::to_str(c.before)) + " " + c.stderr_text;
    Child child;
    ASSERT_GT(child.pid, 0);
    auto recipe = f.recipe(c.user);
    recipe.assign_pid(static_cast<std::uint64_t>(child.pid));
    recipe.update_status(orv_types::recipe::to_str(c.before));
    // Four bytes, matched by the stdout size check below.
    write(f.state.settings()->user_recipe_stdout_file(text), "out\n");
    // Empty text still creates the file, with size 0, so these rows cover an empty stderr rather
    // than a missing one.
    write(f.state.settings()->user_recipe_stderr_file(text), c.stderr_text);
    // The server's kill has to come while the child is still there; end() then waits for it, so
    // the pass finds the process gone.
    if (c.proc == Proc::KilledByServer) recipe.kill_recipe();
    if (c.proc == Proc::Ended || c.proc == Proc::KilledByServer) child.end();
    if (c.proc == Proc::Stopped) {
      ::kill(child.pid, SIGSTOP);
      // A signal may take effect some time after kill() returns. Without this wait the pass could
      // still find the child unstopped and leave the status at running instead of paused.
      ASSERT_TRUE(orv_test::eventually([&] {
        auto p = orv_util::process::find_process(*recipe.get_process());
        return p && p->status == orv_util::process::ProcessStatus::Stopped;
      }));
    }

    auto events = f.pass();
    EXPECT_EQ(recipe.get_status(), c.after) << label;
    // ASSERT rather than EXPECT, because events[0] is read next and would be out of range on an
    // empty list.
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << label;
    if (c.event) {
      EXPECT_EQ(events[0].kind, *c.event) << label;
      // The pid is read from the record, which keeps it after the process has ended; child.pid is
      // back at -1 by then.
      EXPECT_EQ(events[0].detail, "recipe with PID " + std::to_string(*recipe.get_pid()) + c.detail_tail) << label;
    }
    const auto files = recipe.to_recipe().file_data;
    ASSERT_TRUE(files.std_out) << label;
    EXPECT_EQ(files.std_out->size, 4u);
    EXPECT_FALSE(files.log) << "no log directory";
    if (c.proc == Proc::Stopped) ::kill(child.pid, SIGCONT);
  }
}

TEST(RecipeMonitor, EachRunLogsItsEndOnceAndFileFactsAloneUpdateTheRecord) {
  Fixture f;
  const auto user = UserId::user(2);
  const auto& settings = *f.state.settings();
  auto recipe = f.recipe(user);

  // No process: a new stdout size is taken, the status stays, nothing logged.
  write(settings.user_recipe_stdout_file("2"), "a");
  EXPECT_TRUE(f.pass().empty());
  write(settings.user_recipe_stdout_file("2"), "abc");
  EXPECT_TRUE(f.pass().empty());
  EXPECT_EQ(recipe.to_recipe().file_data.std_out->size, 3u);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Fresh);

  // A run that reported "complete" itself and then ended logs once, also
  // when its files change later.
  Child first;
  recipe.assign_pid(static_cast<std::uint64_t>(first.pid));
  // The recipe's own word is not taken as the end: the event waits until the process is gone.
  recipe.update_status("complete");
  EXPECT_TRUE(f.pass().empty()) << "still running";
  first.end();
  EXPECT_EQ(f.pass().size(), 1u);
  // A new log file changes the file facts after the end was logged. The pass must store them
  // without logging the end a second time.
  write(settings.user_logs_path("2") / "run.log", "x");
  EXPECT_TRUE(f.pass().empty());
  ASSERT_TRUE(recipe.to_recipe().file_data.log);
  EXPECT_EQ(recipe.to_recipe().file_data.log->name, "run.log");

  // The next run logs its own end.
  Child second;
  // A new process id starts a new run, so the end already recorded for the first one does not
  // silence this one.
  recipe.assign_pid(static_cast<std::uint64_t>(second.pid));
  recipe.update_status("running");
  second.end();
  EXPECT_EQ(f.pass().size(), 1u);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Complete);
}

TEST(RecipeMonitor, StderrIsReadLossilyAndAnUnreadableOneStopsOnlyItsUser) {
  Fixture f;
  const auto& settings = *f.state.settings();
  // The three children are constructed in place. The destructor of Child kills by pid, so a copied
  // element would make two owners of one process; the vector must keep its size.
  std::vector<Child> children(3);
  const UserId users[] = {UserId::user(1), UserId::user(2), UserId::user(3)};
  for (std::size_t i = 0; i < 3; ++i) f.recipe(users[i]).assign_pid(static_cast<std::uint64_t>(children[i].pid));
  // All three end before the first pass, so that one pass has to go on past the user whose stderr
  // cannot be read.
  for (auto& c : children) c.end();
  // The explicit length is 4 + 2 + 4 = 10 bytes. The two bytes in the middle are not valid UTF-8,
  // and each comes back as one U+FFFD.
  write(settings.user_recipe_stderr_file("1"), std::string("bad \xff\xfe end", 10));
  // A directory in place of the file: it has a size but cannot be read.
  fs::create_directories(settings.user_recipe_stderr_file("2"));
  // A multiset, because the order of users within a pass is not part of the check, while a
  // repeated event would still show as an extra entry.
  std::multiset<std::string> details;
  for (const auto& e : f.pass()) details.insert(e.detail.value_or("<none>"));
  auto pid = [&](int i) { return std::to_string(*f.recipe(users[i]).get_pid()); };
  // User 2's unreadable stderr gives an event without detail. User 3, for whom no stderr file was
  // written, completes just as with an empty one.
  EXPECT_EQ(details,
            (std::multiset<std::string>{"recipe with PID " + pid(0) + " failed in sim mode: bad \uFFFD\uFFFD end",
                                        "<none>", "recipe with PID " + pid(2) + " completed in sim mode"}));
  EXPECT_EQ(f.recipe(users[1]).get_status(), RecipeStatus::Failed);
  EXPECT_TRUE(f.pass().empty()) << "each end is recorded once";
}

// The interpreter itself, not a launcher script in front of it, so that
// each run starts quickly.
const std::string& python() {
  // A function-local static, so the interpreter is asked once and later calls reuse the path.
  static const std::string path = [] {
    orv_util::command::SystemRunner runner;
    auto r = runner.run({{"python3", "-c", "import sys; print(sys.executable)"}});
    // A failed lookup falls back to the command name, whose newline goes through the same trimming
    // as real output. An interpreter that prints an empty path ends at the same fallback below.
    std::string out = r && r->success() ? r->out : "python3\n";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? std::string("python3") : out;
  }();
  return path;
}

// Real recipes queued through the session: the statuses a user sees over a
// run, pass by pass, and the end event.
struct Runs {
  Root root;
  bool pause;
  orv_app_lib::state::AppState state;
  ProcessInformation info;
  UserId user = UserId::user(3);
  // Grows over all passes, unlike the per-pass list of Fixture, so a run recorded twice shows as a
  // second entry.
  std::vector<SystemLogEvent> events;
  // Statuses in order of appearance, with repeats in a row collapsed by note().
  std::vector<RecipeStatus> seen;

  // The flag decides where a queued recipe starts out: Queued when it is set, Running when it is
  // not.
  explicit Runs(bool pause_on_queue)
      : pause(pause_on_queue), state(256, [&] {
          auto s = common::system::SystemSettings::default_settings();
          s.root = root.path.string();
          s.settings.recipe.python_path = python();
          s.settings.recipe.pause_on_queue = pause_on_queue;
          return s;
        }()) {}

  orv_types::recipe::UserRecipe recipe() { return state.setup(user).recipe(); }
  // While this file is missing the script waits in a loop, so the test decides when the body runs
  // and the process ends.
  fs::path go() const { return root.path / "go"; }
  // Waits for the go file, then runs `body`.
  std::string code(const std::string& body) const {
    // The body is appended at top level after the wait and can use os, sys and time from the first
    // line. An empty body means exit 0 soon after the go file appears.
    return "import os, sys, time\nwhile not os.path.exists(" + quoted(go().string()) + "): time.sleep(0.01)\n" + body +
           "\n";
  }
  static std::string quoted(const std::string& s) { return "'" + s + "'"; }

  // One pass, then a status sample. A failed ASSERT here leaves this method, not the calling test,
  // and skips the sample.
  void pass() {
    orv_app_lib::handlers::HandlerResponse out;
    ASSERT_TRUE(orv_bg::bg::monitor::monitor_recipe(state, info, out));
    for (const auto& e : out.log_events) events.push_back(std::get<SystemLogEvent>(e.event));
    note();
  }
  // Adds the status when it differs from the last one: Running, Running, Complete is kept as
  // Running, Complete. A status that comes and goes between two samples is not caught, which is
  // why steps are sampled before the pass as well as after it.
  void note() {
    const auto s = recipe().get_status();
    if (seen.empty() || seen.back() != s) seen.push_back(s);
  }
  orv_app_lib::handlers::HandlerResponse queue(const std::string& body) {
    std::error_code ec;
    // A go file left by an earlier run would let the new script through at once. The error_code
    // form makes a missing file no failure.
    fs::remove(go(), ec);
    auto r = orv_app_lib::state::recipe::queue_recipe(state, UserId::user(5), user, code(body));
    // The message is evaluated only when the check fails, which is also the only time r holds an
    // error.
    EXPECT_TRUE(r) << r.error().debug();
    // Sampled before the pass, so the status set by the queueing itself is seen before the monitor
    // can change it.
    note();
    pass();
    return r ? *r : orv_app_lib::handlers::HandlerResponse{};
  }
  // Passes until the run's end is recorded.
  bool finish() {
    // The id is fixed before polling, so the ended flag of a different run cannot satisfy the
    // wait. Each poll makes a monitor pass, because it is the pass that records the end.
    const auto id = recipe().run().id;
    return orv_test::eventually(
        [&] {
          pass();
          const auto run = recipe().run();
          return run.id == id && run.ended;
        },
        std::chrono::seconds(10));
  }
};

TEST(RecipeMonitor, StatusesOfARunAsTheUserSeesThem) {
  using S = RecipeStatus;
  // One step taken by a user, by the recipe or from outside; a sample and a pass follow each of
  // them.
  enum class Do { Go, Run, ReportComplete, ReportCompilationError, OutsideKill, ApiKill, Estop };
  struct Case {
    const char* name;
    bool pause;
    std::string body;
    std::vector<Do> steps;
    // The expected samples from the queueing to after the end, without repeats in a row.
    std::vector<S> seen;
    std::optional<SystemLogEventType> event;
    std::string detail_tail;  // after "recipe with PID <pid>"
  };
  // Resume moves a held recipe from Queued to Running, so leaving out Run gives Queued, then
  // Complete. These processes are started by the server, and their exit status counts: exit 3
  // fails even after the recipe reported complete, and text on stderr fails an exit 0. A resume
  // after an API kill does not bring the run back.
  const std::vector<Case> cases{
      {"pause, the recipe holds itself",
       true,
       "",
       {Do::Run, Do::Go},
       {S::Queued, S::Running, S::Complete},
       SystemLogEventType::RecipeCompleted,
       " completed in sim mode"},
      {"pause, the recipe ignores it",
       true,
       "",
       {Do::Go},
       {S::Queued, S::Complete},
       SystemLogEventType::RecipeCompleted,
       " completed in sim mode"},
      {"no pause",
       false,
       "",
       {Do::Go},
       {S::Running, S::Complete},
       SystemLogEventType::RecipeCompleted,
       " completed in sim mode"},
      {"exit 0 with stderr text",
       false,
       "sys.stderr.write('careful\\n')",
       {Do::Go},
       {S::Running, S::Failed},
       SystemLogEventType::RecipeFailed,
       " failed in sim mode: careful\n"},
      {"own complete, then exit 3",
       false,
       "raise SystemExit(3)",
       {Do::ReportComplete, Do::Go},
       {S::Running, S::Complete, S::Failed},
       SystemLogEventType::RecipeFailed,
       " failed in sim mode: exit status 3"},
      {"exit 3, empty stderr",
       false,
       "raise SystemExit(3)",
       {Do::Go},
       {S::Running, S::Failed},
       SystemLogEventType::RecipeFailed,
       " failed in sim mode: exit status 3"},
      {"own compilation error, exit 0",
       false,
       "",
       {Do::ReportCompilationError, Do::Go},
       {S::Running, S::CompilationError},
       SystemLogEventType::RecipeFailed,
       " failed in sim mode: compilation error"},
      {"killed from outside",
       false,
       "",
       {Do::OutsideKill},
       {S::Running, S::Failed},
       SystemLogEventType::RecipeFailed,
       " failed in sim mode: signal 15"},
      {"API kill", false, "", {Do::ApiKill}, {S::Running, S::Killed}, std::nullopt, ""},
      {"run after an API kill", false, "", {Do::ApiKill, Do::Run}, {S::Running, S::Killed}, std::nullopt, ""},
      {"estop, then resume",
       false,
       "",
       {Do::Estop, Do::Run, Do::Go},
       {S::Running, S::Estopped, S::Running, S::Complete},
       SystemLogEventType::RecipeCompleted,
       " completed in sim mode"},
  };
  namespace control = orv_app_lib::state::recipe;
  for (const auto& c : cases) {
    Runs r(c.pause);
    r.queue(c.body);
    // Taken once before the steps, so the end event is held to the pid of the run that was queued.
    const auto pid = r.recipe().get_pid();
    ASSERT_TRUE(pid) << c.name;
    for (const auto step : c.steps) {
      switch (step) {
        // The temporary stream closes at the end of the statement. The file's existence is the
        // signal; the script does not read its content.
        case Do::Go: std::ofstream(r.go()) << ""; break;
        case Do::Run: control::resume_recipe(r.state, UserId::user(5), r.user, std::nullopt); break;
        case Do::ReportComplete: r.recipe().update_status("complete"); break;
        case Do::ReportCompilationError: r.recipe().update_status("compilation error"); break;
        // SIGTERM is signal 15, the number in the expected detail. The recipe is not told, so this
        // counts as a failure, unlike the API kill below.
        case Do::OutsideKill: ::kill(static_cast<pid_t>(*pid), SIGTERM); break;
        case Do::ApiKill: control::kill_recipe(r.state, UserId::user(5), r.user); break;
        case Do::Estop: control::estop_recipe(r.state, UserId::user(5), r.user); break;
      }
      // The step's own effect is sampled here, before the pass can replace it.
      r.note();
      r.pass();
    }
    ASSERT_TRUE(r.finish()) << c.name;
    for (int i = 0; i < 3; ++i) r.pass();  // later passes change nothing
    EXPECT_EQ(r.seen, c.seen) << c.name;
    // Counted after the extra passes, so an end logged a second time fails here.
    ASSERT_EQ(r.events.size(), c.event ? 1u : 0u) << c.name;
    if (c.event) {
      EXPECT_EQ(r.events[0].kind, *c.event) << c.name;
      EXPECT_EQ(r.events[0].detail, "recipe with PID " + std::to_string(*pid) + c.detail_tail) << c.name;
    }
  }
}

TEST(RecipeMonitor, RequeueKillsOnlyALiveRunAndEachRunEndsByItsOwnRules) {
  using Kind = orv_app_lib::db::log_event::user::UserLogEventType;
  // std::get throws on a system event, so using this helper also checks that the queue's answer
  // carries no end event for the old run.
  auto kinds = [](const orv_app_lib::handlers::HandlerResponse& resp) {
    std::vector<Kind> out;
    for (const auto& e : resp.log_events)
      out.push_back(std::get<orv_app_lib::db::log_event::user::UserLogEvent>(e.event).kind);
    return out;
  };
  for (const bool pause : {false, true}) {
    Runs r(pause);
    r.queue("");
    const auto first = r.recipe().get_pid();
    // Forced over a live run: the old one killed, the new one queued or running.
    auto again = r.queue("raise SystemExit(4)");
    // The same three events are expected with and without pausing; the status checked below is
    // what differs.
    EXPECT_EQ(kinds(again), (std::vector<Kind>{Kind::KilledRecipe, Kind::QueuedRecipe, Kind::StartedRecipe}));
    EXPECT_NE(r.recipe().get_pid(), first);
    EXPECT_EQ(r.recipe().get_status(), pause ? RecipeStatus::Queued : RecipeStatus::Running);
    // The first script waited on the same path, but it was killed before the file appears, so the
    // second one alone gets to its body and exits with 4.
    std::ofstream(r.go()) << "";
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.recipe().get_status(), RecipeStatus::Failed);
    ASSERT_EQ(r.events.size(), 1u) << "the killed run has no end event";
    EXPECT_EQ(r.events[0].detail,
              "recipe with PID " + std::to_string(*r.recipe().get_pid()) + " failed in sim mode: exit status 4");

    // Over a finished run: no kill and no event for the old run.
    r.events.clear();
    auto third = r.queue("");
    EXPECT_EQ(kinds(third), (std::vector<Kind>{Kind::QueuedRecipe, Kind::StartedRecipe}));
    // queue() has made a pass of its own by now, and that pass must not log the second run's end
    // again.
    EXPECT_TRUE(r.events.empty());
    std::ofstream(r.go()) << "";
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.recipe().get_status(), RecipeStatus::Complete);
    EXPECT_EQ(r.events.size(), 1u);
  }
}

// A run that ended between two passes and is queued over: its end is in
// the queue's own events, first, and no later pass records it again.
TEST(RecipeMonitor, QueueOverARunThatEndedUnseenRecordsItsEndFirst) {
  using Kind = orv_app_lib::db::log_event::user::UserLogEventType;
  Runs r(false);
  r.queue("raise SystemExit(3)");
  const auto old = *r.recipe().get_pid();
  // A copy of the process record, because the next queue replaces the one held by the recipe.
  const auto record = *r.recipe().run().process;
  std::ofstream(r.go()) << "";
  // Waits on the process without a monitor pass. finish() would make passes and record the end,
  // and then the queue would have nothing left to report.
  ASSERT_TRUE(orv_test::eventually([&] { return !orv_util::process::is_running(record); }));
  std::error_code ec;
  // Removed so that the new script holds at its wait and is still Running when checked.
  fs::remove(r.go(), ec);
  // Called directly and not through r.queue(), which would add a monitor pass straight after.
  auto again = orv_app_lib::state::recipe::queue_recipe(r.state, UserId::user(5), r.user, r.code(""));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->log_events.size(), 3u);
  // get_if gives null for a user event, so a wrong order fails the check instead of throwing.
  const auto* end = std::get_if<SystemLogEvent>(&again->log_events[0].event);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, SystemLogEventType::RecipeFailed);
  EXPECT_EQ(end->detail, "recipe with PID " + std::to_string(old) + " failed in sim mode: exit status 3");
  using UserEvent = orv_app_lib::db::log_event::user::UserLogEvent;
  EXPECT_EQ(std::get<UserEvent>(again->log_events[1].event).kind, Kind::QueuedRecipe);
  EXPECT_EQ(std::get<UserEvent>(again->log_events[2].event).kind, Kind::StartedRecipe);
  EXPECT_EQ(r.recipe().get_status(), RecipeStatus::Running);
  for (int i = 0; i < 3; ++i) r.pass();
  EXPECT_TRUE(r.events.empty()) << "recorded once";
  std::ofstream(r.go()) << "";
  ASSERT_TRUE(r.finish());
  // One event: the second run's own completion, with the first run's failure still absent.
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, SystemLogEventType::RecipeCompleted);
}

// A pause the monitor saw is lifted when the process runs again; a pause
// asked for or reported, and an emergency stop, stay.
TEST(RecipeMonitor, OnlyItsOwnPauseFollowsAProcessResumedFromOutside) {
  // Reported changes the record and leaves the process alone; the other three stop the process as
  // well.
  enum class Stop { Outside, Requested, Reported, Estop };
  struct Case {
    const char* name;
    Stop stop;
    RecipeStatus held;   // after the stop and a pass
    RecipeStatus after;  // after an outside SIGCONT and a pass
  } cases[] = {
      {"stopped from outside", Stop::Outside, RecipeStatus::Paused, RecipeStatus::Running},
      {"pause requested", Stop::Requested, RecipeStatus::Paused, RecipeStatus::Paused},
      {"pause reported by the recipe", Stop::Reported, RecipeStatus::Paused, RecipeStatus::Paused},
      {"emergency stop", Stop::Estop, RecipeStatus::Estopped, RecipeStatus::Estopped},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto user = UserId::user(6);
    Child child;
    ASSERT_GT(child.pid, 0);
    auto recipe = f.recipe(user);
    recipe.assign_pid(static_cast<std::uint64_t>(child.pid));
    recipe.update_status("running");
    // Polls the system's view of the process, since a signal may act some time after it is sent. A
    // lookup that finds nothing counts as not there yet.
    auto state_is = [&](orv_util::process::ProcessStatus want) {
      return orv_test::eventually([&] {
        auto p = orv_util::process::find_process(*recipe.get_process());
        return p && p->status == want;
      });
    };
    switch (c.stop) {
      case Stop::Outside: ::kill(child.pid, SIGSTOP); break;
      case Stop::Requested: ASSERT_TRUE(recipe.pause_recipe().ok); break;
      case Stop::Reported: recipe.update_status("paused"); break;
      case Stop::Estop: ASSERT_TRUE(recipe.estop_recipe().ok); break;
    }
    // A reported pause sends no signal, so waiting for Stopped would time out here.
    if (c.stop != Stop::Reported) {
      ASSERT_TRUE(state_is(orv_util::process::ProcessStatus::Stopped)) << c.name;
    }
    EXPECT_TRUE(f.pass().empty());
    EXPECT_EQ(recipe.get_status(), c.held) << c.name;
    ::kill(child.pid, SIGCONT);
    // sleep blocks in a system call, so once continued it shows as Sleeping, not Running. For the
    // reported pause it was in that state all along.
    ASSERT_TRUE(state_is(orv_util::process::ProcessStatus::Sleeping)) << c.name;
    EXPECT_TRUE(f.pass().empty()) << "no event";
    EXPECT_EQ(recipe.get_status(), c.after) << c.name;
    // Stopped again from outside, the monitor's own pause comes back.
    if (c.stop == Stop::Outside) {
      ::kill(child.pid, SIGSTOP);
      ASSERT_TRUE(state_is(orv_util::process::ProcessStatus::Stopped));
      f.pass();
      EXPECT_EQ(recipe.get_status(), RecipeStatus::Paused);
      // The status word does not change, but the owner of the pause does: from here it is the
      // recipe's report, and continuing the process no longer lifts it.
      recipe.update_status("paused");  // now the recipe's own report
      ::kill(child.pid, SIGCONT);
      ASSERT_TRUE(state_is(orv_util::process::ProcessStatus::Sleeping));
      f.pass();
      EXPECT_EQ(recipe.get_status(), RecipeStatus::Paused);
    }
  }
}

// Runs that end and are queued over again at once, while the monitor makes
// its passes beside: every run's end is recorded exactly once, whoever gets
// to it first.
TEST(RecipeMonitor, EveryRunEndsOnceWhenQueuedOverRightAfterItsEnd) {
  struct Kind {
    std::string code;
    SystemLogEventType event;
    std::string detail_tail;  // after "recipe with PID <pid>"
  };
  // None of these scripts waits for a go file, so each ends by itself soon after its start. For
  // the ValueError the tail holds just the last traceback line.
  const std::vector<Kind> kinds{
      {"pass", SystemLogEventType::RecipeCompleted, " completed in sim mode"},
      {"raise SystemExit(3)", SystemLogEventType::RecipeFailed, " failed in sim mode: exit status 3"},
      {"import os, signal\nos.kill(os.getpid(), signal.SIGKILL)", SystemLogEventType::RecipeFailed,
       " failed in sim mode: signal 9"},
      {"raise ValueError('boom')", SystemLogEventType::RecipeFailed, "ValueError: boom\n"},
  };
  // 20 cycles over 4 kinds make 80 runs.
  constexpr int kCycles = 20;
  Runs r(false);
  // Guards the events list below, which the monitor thread and the queueing loop both append to.
  // The members events and seen of Runs have no lock, so pass() and note() are not used in this
  // test.
  std::mutex mu;
  std::vector<SystemLogEvent> events;
  std::atomic<bool> done{false};
  // Joined on every way out, failed assertions included.
  struct Joined {
    std::atomic<bool>& done;
    std::thread thread;
    // The flag has to be set before the join, or the loop in the thread would never end. The
    // object is declared after r, mu, events and done, so it is destroyed before them and the
    // thread cannot outlive what it uses.
    ~Joined() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } monitor{done, {}};
  monitor.thread = std::thread([&] {
    while (!done.load()) {
      orv_app_lib::handlers::HandlerResponse out;
      {
        // The pass runs under the lock of info, which is released before mu is taken, so this
        // thread never holds both.
        std::unique_lock lock(r.info.lock());
        EXPECT_TRUE(orv_bg::bg::monitor::monitor_recipe(r.state, r.info, out));
      }
      std::lock_guard g(mu);
      for (const auto& e : out.log_events) events.push_back(std::get<SystemLogEvent>(e.event));
      // With about 250 ms between passes and 0 to 500 ms between runs, either side can be the
      // first to find an ended run.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // A fixed seed gives the same series of delays on each execution.
  std::mt19937 pick(7);
  // The pointers into kinds stay valid because that vector is const and cannot grow.
  std::vector<std::pair<std::uint64_t, const Kind*>> runs;
  namespace control = orv_app_lib::state::recipe;
  for (int i = 0; i < kCycles * static_cast<int>(kinds.size()); ++i) {
    const auto& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
    auto queued = control::queue_recipe(r.state, UserId::user(5), r.user, kind.code + "\n");
    ASSERT_TRUE(queued) << queued.error().debug();
    {
      std::lock_guard g(mu);
      // The queue's answer holds the previous run's end when the monitor had not recorded it yet.
      // It goes into the same list, so the final count covers both ways.
      for (std::size_t k = 0; k < queued->log_events.size(); ++k) {
        const auto* sys = std::get_if<SystemLogEvent>(&queued->log_events[k].event);
        if (!sys) continue;
        EXPECT_EQ(k, 0u) << "the old run's end comes before the new run's events";
        events.push_back(*sys);
      }
    }
    const auto pid = *r.recipe().get_pid();
    // The next queue must not find this process alive: it would kill it, and a killed run has no
    // end event. The wait below uses this copy of the record.
    const auto record = *r.recipe().run().process;
    runs.emplace_back(pid, &kind);
    // Ended: a zombie, or already reaped.
    ASSERT_TRUE(orv_test::eventually([&] { return !orv_util::process::is_running(record); }, std::chrono::seconds(10)))
        << kind.code;
    std::this_thread::sleep_for(std::chrono::milliseconds(pick() % 501));
  }
  // Nothing is queued over the last run, so its end can come from the monitor thread alone.
  ASSERT_TRUE(orv_test::eventually([&] { return r.recipe().run().ended; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // later passes add nothing
  done = true;
  // After the join no other thread uses events, so the checks read it without mu.
  monitor.thread.join();

  ASSERT_EQ(events.size(), runs.size());
  for (const auto& [pid, kind] : runs) {
    // The closing space keeps pid 12 from matching the events of pid 123.
    const std::string head = "recipe with PID " + std::to_string(pid) + " ";
    std::vector<const SystemLogEvent*> mine;
    for (const auto& e : events)
      if (e.detail && e.detail->rfind(head, 0) == 0) mine.push_back(&e);
    ASSERT_EQ(mine.size(), 1u) << head << kind->code;
    EXPECT_EQ(mine[0]->kind, kind->event) << head << kind->code;
    const auto& d = *mine[0]->detail;
    EXPECT_TRUE(d.size() >= kind->detail_tail.size() && d.ends_with(kind->detail_tail)) << d;
    // The middle of the traceback is not compared: this checks its beginning, and the tail above
    // checks its last line.
    if (kind->code.starts_with("raise ValueError")) {
      EXPECT_NE(d.find(" failed in sim mode: Traceback"), std::string::npos) << d;
    }
  }
}

}  // namespace

}  // namespace monitor_test
