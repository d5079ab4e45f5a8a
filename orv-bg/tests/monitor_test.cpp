// The recipe monitor against real child processes and real output files.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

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

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A child that sleeps until it is killed; reaped at the end.
struct Child {
  pid_t pid = -1;
  Child() {
    orv_util::command::SystemRunner runner;
    if (auto r = runner.spawn({{"sleep", "60"}})) pid = *r;
  }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    (void)orv_util::command::wait_child(pid);
    pid = -1;
  }
  ~Child() { end(); }
};

struct Fixture {
  Root root;
  orv_app_lib::state::AppState state{256, [&] {
                                       auto s = common::system::SystemSettings::default_settings();
                                       s.root = root.path.string();
                                       return s;
                                     }()};
  ProcessInformation info;

  std::vector<SystemLogEvent> pass() {
    orv_app_lib::handlers::HandlerResponse events;
    EXPECT_TRUE(orv_bg::bg::monitor::monitor_recipe(state, info, events));
    std::vector<SystemLogEvent> out;
    for (const auto& e : events.log_events) out.push_back(std::get<SystemLogEvent>(e.event));
    return out;
  }
  orv_types::recipe::UserRecipe recipe(const UserId& u) { return state.setup(u).recipe(); }
};

enum class Proc { Ended, KilledByServer, Alive, Stopped };

TEST(RecipeMonitor, StatusFollowsTheProcessAndItsStderr) {
  struct Case {
    UserId user;
    RecipeStatus before;
    Proc proc;
    std::string stderr_text;
    RecipeStatus after;
    std::optional<SystemLogEventType> event;
    std::string detail_tail;  // the end of the detail after the pid
  };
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
    Fixture f;
    const auto text = c.user.to_string();
    const auto label = text + " " + std::string(orv_types::recipe::to_str(c.before)) + " " + c.stderr_text;
    Child child;
    ASSERT_GT(child.pid, 0);
    auto recipe = f.recipe(c.user);
    recipe.assign_pid(static_cast<std::uint64_t>(child.pid));
    recipe.update_status(orv_types::recipe::to_str(c.before));
    write(f.state.settings()->user_recipe_stdout_file(text), "out\n");
    write(f.state.settings()->user_recipe_stderr_file(text), c.stderr_text);
    if (c.proc == Proc::KilledByServer) recipe.kill_recipe();
    if (c.proc == Proc::Ended || c.proc == Proc::KilledByServer) child.end();
    if (c.proc == Proc::Stopped) {
      ::kill(child.pid, SIGSTOP);
      ASSERT_TRUE(orv_test::eventually([&] {
        auto p = orv_util::process::find_process(*recipe.get_process());
        return p && p->status == orv_util::process::ProcessStatus::Stopped;
      }));
    }

    auto events = f.pass();
    EXPECT_EQ(recipe.get_status(), c.after) << label;
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << label;
    if (c.event) {
      EXPECT_EQ(events[0].kind, *c.event) << label;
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
  recipe.update_status("complete");
  EXPECT_TRUE(f.pass().empty()) << "still running";
  first.end();
  EXPECT_EQ(f.pass().size(), 1u);
  write(settings.user_logs_path("2") / "run.log", "x");
  EXPECT_TRUE(f.pass().empty());
  ASSERT_TRUE(recipe.to_recipe().file_data.log);
  EXPECT_EQ(recipe.to_recipe().file_data.log->name, "run.log");

  // The next run logs its own end.
  Child second;
  recipe.assign_pid(static_cast<std::uint64_t>(second.pid));
  recipe.update_status("running");
  second.end();
  EXPECT_EQ(f.pass().size(), 1u);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Complete);
}

TEST(RecipeMonitor, StderrIsReadLossilyAndAnUnreadableOneStopsOnlyItsUser) {
  Fixture f;
  const auto& settings = *f.state.settings();
  std::vector<Child> children(3);
  const UserId users[] = {UserId::user(1), UserId::user(2), UserId::user(3)};
  for (std::size_t i = 0; i < 3; ++i) f.recipe(users[i]).assign_pid(static_cast<std::uint64_t>(children[i].pid));
  for (auto& c : children) c.end();
  write(settings.user_recipe_stderr_file("1"), std::string("bad \xff\xfe end", 10));
  // A directory in place of the file: it has a size but cannot be read.
  fs::create_directories(settings.user_recipe_stderr_file("2"));
  std::multiset<std::string> details;
  for (const auto& e : f.pass()) details.insert(e.detail.value_or("<none>"));
  auto pid = [&](int i) { return std::to_string(*f.recipe(users[i]).get_pid()); };
  EXPECT_EQ(details, (std::multiset<std::string>{"recipe with PID " + pid(0) + " failed in sim mode: bad \uFFFD\uFFFD end",
                                                 "<none>", "recipe with PID " + pid(2) + " completed in sim mode"}));
  EXPECT_EQ(f.recipe(users[1]).get_status(), RecipeStatus::Failed);
  EXPECT_TRUE(f.pass().empty()) << "each end is recorded once";
}

// Real recipes queued through the session: the statuses a user sees over a
// run, pass by pass, and the end event.
struct Runs {
  Root root;
  bool pause;
  orv_app_lib::state::AppState state;
  ProcessInformation info;
  UserId user = UserId::user(3);
  std::vector<SystemLogEvent> events;
  std::vector<RecipeStatus> seen;

  explicit Runs(bool pause_on_queue)
      : pause(pause_on_queue), state(256, [&] {
          auto s = common::system::SystemSettings::default_settings();
          s.root = root.path.string();
          s.settings.recipe.python_path = "python3";
          s.settings.recipe.pause_on_queue = pause_on_queue;
          return s;
        }()) {}

  orv_types::recipe::UserRecipe recipe() { return state.setup(user).recipe(); }
  fs::path go() const { return root.path / "go"; }
  // Waits for the go file, then runs `body`.
  std::string code(const std::string& body) const {
    return "import os, sys, time\nwhile not os.path.exists(" + quoted(go().string()) +
           "): time.sleep(0.01)\n" + body + "\n";
  }
  static std::string quoted(const std::string& s) { return "'" + s + "'"; }

  void pass() {
    orv_app_lib::handlers::HandlerResponse out;
    ASSERT_TRUE(orv_bg::bg::monitor::monitor_recipe(state, info, out));
    for (const auto& e : out.log_events) events.push_back(std::get<SystemLogEvent>(e.event));
    note();
  }
  void note() {
    const auto s = recipe().get_status();
    if (seen.empty() || seen.back() != s) seen.push_back(s);
  }
  orv_app_lib::handlers::HandlerResponse queue(const std::string& body) {
    std::error_code ec;
    fs::remove(go(), ec);
    auto r = orv_app_lib::state::recipe::queue_recipe(state, UserId::user(5), user, code(body));
    EXPECT_TRUE(r) << r.error().debug();
    note();
    pass();
    return r ? *r : orv_app_lib::handlers::HandlerResponse{};
  }
  // Passes until the run's end is recorded.
  bool finish() {
    const auto run = recipe().run();
    const orv_util::process::ProcessRecord record = run.process ? *run.process : orv_util::process::ProcessRecord{};
    return orv_test::eventually(
        [&] {
          pass();
          const auto it = info.logged().find(user);
          return it != info.logged().end() && it->second == record;
        },
        std::chrono::seconds(10));
  }
};

TEST(RecipeMonitor, StatusesOfARunAsTheUserSeesThem) {
  using S = RecipeStatus;
  enum class Do { Go, Run, ReportComplete, ReportCompilationError, OutsideKill, ApiKill, Estop };
  struct Case {
    const char* name;
    bool pause;
    std::string body;
    std::vector<Do> steps;
    std::vector<S> seen;
    std::optional<SystemLogEventType> event;
    std::string detail_tail;  // after "recipe with PID <pid>"
  };
  const std::vector<Case> cases{
      {"pause, the recipe holds itself", true, "", {Do::Run, Do::Go}, {S::Queued, S::Running, S::Complete},
       SystemLogEventType::RecipeCompleted, " completed in sim mode"},
      {"pause, the recipe ignores it", true, "", {Do::Go}, {S::Queued, S::Complete},
       SystemLogEventType::RecipeCompleted, " completed in sim mode"},
      {"no pause", false, "", {Do::Go}, {S::Running, S::Complete}, SystemLogEventType::RecipeCompleted,
       " completed in sim mode"},
      {"exit 0 with stderr text", false, "sys.stderr.write('careful\\n')", {Do::Go}, {S::Running, S::Failed},
       SystemLogEventType::RecipeFailed, " failed in sim mode: careful\n"},
      {"own complete, then exit 3", false, "raise SystemExit(3)", {Do::ReportComplete, Do::Go},
       {S::Running, S::Complete, S::Failed}, SystemLogEventType::RecipeFailed, " failed in sim mode: exit status 3"},
      {"exit 3, empty stderr", false, "raise SystemExit(3)", {Do::Go}, {S::Running, S::Failed},
       SystemLogEventType::RecipeFailed, " failed in sim mode: exit status 3"},
      {"own compilation error, exit 0", false, "", {Do::ReportCompilationError, Do::Go},
       {S::Running, S::CompilationError}, SystemLogEventType::RecipeFailed, " failed in sim mode: compilation error"},
      {"killed from outside", false, "", {Do::OutsideKill}, {S::Running, S::Failed}, SystemLogEventType::RecipeFailed,
       " failed in sim mode: signal 15"},
      {"API kill", false, "", {Do::ApiKill}, {S::Running, S::Killed}, std::nullopt, ""},
      {"run after an API kill", false, "", {Do::ApiKill, Do::Run}, {S::Running, S::Killed}, std::nullopt, ""},
      {"estop, then resume", false, "", {Do::Estop, Do::Run, Do::Go}, {S::Running, S::Estopped, S::Running, S::Complete},
       SystemLogEventType::RecipeCompleted, " completed in sim mode"},
  };
  namespace control = orv_app_lib::state::recipe;
  for (const auto& c : cases) {
    Runs r(c.pause);
    r.queue(c.body);
    const auto pid = r.recipe().get_pid();
    ASSERT_TRUE(pid) << c.name;
    for (const auto step : c.steps) {
      switch (step) {
        case Do::Go: std::ofstream(r.go()) << ""; break;
        case Do::Run: control::resume_recipe(r.state, UserId::user(5), r.user, std::nullopt); break;
        case Do::ReportComplete: r.recipe().update_status("complete"); break;
        case Do::ReportCompilationError: r.recipe().update_status("compilation error"); break;
        case Do::OutsideKill: ::kill(static_cast<pid_t>(*pid), SIGTERM); break;
        case Do::ApiKill: control::kill_recipe(r.state, UserId::user(5), r.user); break;
        case Do::Estop: control::estop_recipe(r.state, UserId::user(5), r.user); break;
      }
      r.note();
      r.pass();
    }
    ASSERT_TRUE(r.finish()) << c.name;
    for (int i = 0; i < 3; ++i) r.pass();  // later passes change nothing
    EXPECT_EQ(r.seen, c.seen) << c.name;
    ASSERT_EQ(r.events.size(), c.event ? 1u : 0u) << c.name;
    if (c.event) {
      EXPECT_EQ(r.events[0].kind, *c.event) << c.name;
      EXPECT_EQ(r.events[0].detail, "recipe with PID " + std::to_string(*pid) + c.detail_tail) << c.name;
    }
  }
}

TEST(RecipeMonitor, RequeueKillsOnlyALiveRunAndEachRunEndsByItsOwnRules) {
  using Kind = orv_app_lib::db::log_event::user::UserLogEventType;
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
    EXPECT_EQ(kinds(again), (std::vector<Kind>{Kind::KilledRecipe, Kind::QueuedRecipe, Kind::StartedRecipe}));
    EXPECT_NE(r.recipe().get_pid(), first);
    EXPECT_EQ(r.recipe().get_status(), pause ? RecipeStatus::Queued : RecipeStatus::Running);
    std::ofstream(r.go()) << "";
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.recipe().get_status(), RecipeStatus::Failed);
    ASSERT_EQ(r.events.size(), 1u) << "the killed run has no end event";
    EXPECT_EQ(r.events[0].detail, "recipe with PID " + std::to_string(*r.recipe().get_pid()) +
                                      " failed in sim mode: exit status 4");

    // Over a finished run: no kill and no event for the old run.
    r.events.clear();
    auto third = r.queue("");
    EXPECT_EQ(kinds(third), (std::vector<Kind>{Kind::QueuedRecipe, Kind::StartedRecipe}));
    EXPECT_TRUE(r.events.empty());
    std::ofstream(r.go()) << "";
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.recipe().get_status(), RecipeStatus::Complete);
    EXPECT_EQ(r.events.size(), 1u);
  }
}

}  // namespace

}  // namespace monitor_test
