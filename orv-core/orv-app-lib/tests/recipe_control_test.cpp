// Recipe process control with real python3 children: command line, working
// directory, environment (in its order), output files, signals seen in
// /proc and reaping; and the audit events of each operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "orv_app_lib/state/recipe.hpp"
#include "recipe_fixture.hpp"
#include "orv_test/recording_runner.hpp"

namespace recipe_control_test {

using namespace recipe_test;
using common::types::user::UserId;
using orv_app_lib::error::Error;
using orv_app_lib::handlers::HandlerResponse;
using orv_types::recipe::RecipeStatus;
using Kind = orv_app_lib::db::log_event::user::UserLogEventType;
namespace control = orv_app_lib::state::recipe;

namespace {

// A flat copy of a logged user event; the defaulted comparison lets a test compare whole lists,
// order included.
struct Event {
  std::int32_t user;
  Kind kind;
  std::string detail;
  bool operator==(const Event&) const = default;
};

// std::get throws for an event that is not a user event, so a system event in the response fails
// the test. A missing detail becomes an empty text.
std::vector<Event> events_of(const HandlerResponse& r) {
  std::vector<Event> out;
  for (const auto& e : r.log_events) {
    const auto& u = std::get<orv_app_lib::db::log_event::user::UserLogEvent>(e.event);
    out.push_back({u.user_id, u.kind, u.detail.value_or("")});
  }
  return out;
}

// Writes what it sees, then waits to be signalled.
const char* kRecipe = R"(import json, os, sys, time
print(json.dumps({"cwd": os.getcwd(), "argv": sys.argv, "pid": os.getpid()}))
sys.stderr.write("started\n")
time.sleep(60)
)";

// The recipe variables as the child's environment block lists them.
std::vector<std::string> own_environment(std::uint64_t pid) {
  // The block is a run of KEY=VALUE entries, each ended by a NUL. For "A=1\0B=2\0" the NUL at
  // index 3 yields "A=1" and moves start to 4.
  const std::string block = slurp("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] != '\0') continue;
    std::string entry = block.substr(start, i - start);
    const std::string key = entry.substr(0, entry.find('='));
    // Other variables in the child's environment depend on the machine, so just these names are
    // kept for the comparison.
    for (const char* k : {"ORV_USER_ID", "ORV_TCP_ADDRESS", "ORV_TCP_PORT", "ORV_PAUSE_ON_QUEUE", "ORV_LOG_PATH",
                          "ORV_SERIAL_NUMBER", "PYTHONUNBUFFERED"}) {
      if (key == k) out.push_back(entry);
    }
    start = i + 1;
  }
  return out;
}

// Differs from the recipe users 3 and 2 in the tests below, so an event shows that it is recorded
// for the acting account and not for the owner of the recipe.
const std::optional<UserId> kAccount = UserId::user(5);

}  // namespace

// One session goes through a recipe's whole life, and each step starts from the state the previous
// one left, so the order of the blocks matters.
TEST(RecipeControl, RealRecipeRunPauseResumeRequeueAndKill) {
  TempRoot root;
  auto cfg = settings_in(root.path);
  // Set so that ORV_SERIAL_NUMBER appears in the child's environment, which is compared below.
  cfg.deployment.serial_number = 4242;
  Session with_serial(cfg);
  auto& st = with_serial.state;
  const UserId user = UserId::user(3);
  const auto& settings = with_serial.settings;

  auto queued = control::queue_recipe(st, kAccount, user, std::string(kRecipe));
  ASSERT_TRUE(queued) << queued.error().debug();
  const auto pid = st.setup(user).recipe().get_pid();
  ASSERT_TRUE(pid);
  const std::string p = std::to_string(*pid);
  // No recipe name was set, hence 'unknown'. Code was given, so the start is recorded after the
  // queueing.
  EXPECT_EQ(
      events_of(*queued),
      (std::vector<Event>{{5, Kind::QueuedRecipe, "queued recipe 'unknown' in sim mode"},
                          {5, Kind::StartedRecipe, "started recipe from queued state in sim mode with PID " + p}}));
  EXPECT_FALSE(queued->reply);
  // With pause_on_queue the run shows "queued" until it is run.
  EXPECT_EQ(st.setup(user).recipe().get_status(), RecipeStatus::Queued);

  const auto out_file = settings.user_recipe_stdout_file("3");
  // Waits for the line end, so that the JSON is complete before it is parsed. The script sleeps
  // for 60 s after printing; without PYTHONUNBUFFERED the line would stay in Python's buffer and
  // the 10 s wait would run out.
  ASSERT_TRUE(eventually([&] { return slurp(out_file).find('\n') != std::string::npos; }));
  const auto seen = nlohmann::json::parse(slurp(out_file));
  EXPECT_EQ(seen["pid"], *pid);
  // getcwd reports the path with symbolic links resolved, and the temporary root may lie behind
  // one.
  EXPECT_EQ(seen["cwd"], fs::canonical(settings.local_lib_path()).string());
  // Python sets sys.argv[0] to "-c" when the code comes on the command line.
  EXPECT_EQ(seen["argv"], (nlohmann::json{"-c"}));
  // A launcher script in front of python3 may reorder the block; the order
  // handed to the program is checked at the launch.
  std::vector<std::string> vars = own_environment(*pid);
  std::sort(vars.begin(), vars.end());
  std::vector<std::string> want{"ORV_USER_ID=3",
                                "ORV_TCP_ADDRESS=127.0.0.1",
                                "ORV_TCP_PORT=59123",
                                "ORV_PAUSE_ON_QUEUE=1",
                                "ORV_LOG_PATH=" + settings.user_logs_path("3").string(),
                                "ORV_SERIAL_NUMBER=4242",
                                "PYTHONUNBUFFERED=TRUE"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(vars, want);
  EXPECT_TRUE(eventually([&] { return slurp(settings.user_recipe_stderr_file("3")) == "started\n"; }));

  // Pause, resume and emergency stop, as /proc shows them.
  struct Step {
    // Pause and estop share this signature. Both leave the process in state 'T', stopped by a
    // signal, so just the stored status and the event tell them apart.
    HandlerResponse (*op)(const orv_app_lib::state::AppState&, const std::optional<UserId>&, const UserId&);
    char proc;
    RecipeStatus status;
    Event event;
  } steps[] = {
      {control::pause_recipe,
       'T',
       RecipeStatus::Paused,
       {5, Kind::PausedRecipe, "paused recipe in sim mode with PID " + p}},
      {control::estop_recipe,
       'T',
       RecipeStatus::Estopped,
       {5, Kind::EstoppedRecipe, "estopped recipe in sim mode with PID " + p}},
  };
  for (const auto& step : steps) {
    auto r = step.op(st, kAccount, user);
    EXPECT_EQ(events_of(r), std::vector<Event>{step.event});
    // A signal takes effect some time after it is sent, so the process state is polled, while the
    // stored status is read at once.
    EXPECT_TRUE(eventually([&] { return proc_state(*pid) == step.proc; }));
    EXPECT_EQ(st.setup(user).recipe().get_status(), step.status);
    // The status passed in ends up in the event text, as in "from the paused state". Resuming here
    // also gives the next round a running process to stop.
    auto resumed = control::resume_recipe(st, kAccount, user, step.status);
    EXPECT_EQ(events_of(resumed),
              (std::vector<Event>{{5, Kind::ResumedRecipe,
                                   "resumed recipe in sim mode with PID " + p + " from the " +
                                       std::string(orv_types::recipe::to_str(step.status)) + " state"}}));
    EXPECT_TRUE(eventually([&] { return proc_state(*pid) != 'T'; }));
    EXPECT_EQ(st.setup(user).recipe().get_status(), RecipeStatus::Running);
  }
  // Without a status the "from the ... state" part is left out. The process is already running,
  // and the resume is still recorded.
  EXPECT_EQ(events_of(control::resume_recipe(st, kAccount, user, std::nullopt)),
            (std::vector<Event>{{5, Kind::ResumedRecipe, "resumed recipe in sim mode with PID " + p}}));

  // A second queue stops the first run, empties its files and starts anew.
  control::pause_recipe(st, kAccount, user);
  // The first run is stopped at this point. A stopped process does not act on an ordinary signal
  // until it is continued, so replacing it must end it even in that state.
  auto again = control::queue_recipe(st, kAccount, user, std::string("print('second')\nimport time\ntime.sleep(60)"));
  ASSERT_TRUE(again) << again.error().debug();
  const auto pid2 = st.setup(user).recipe().get_pid();
  ASSERT_TRUE(pid2);
  ASSERT_NE(*pid2, *pid);
  auto evs = events_of(*again);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0], (Event{5, Kind::KilledRecipe, "killed recipe in sim mode with PID " + p}));
  EXPECT_EQ(evs[1].kind, Kind::QueuedRecipe);
  EXPECT_EQ(evs[2].kind, Kind::StartedRecipe);
  // gone means that no /proc entry is left. An ended child keeps its entry as a zombie until its
  // parent waits for it, so this shows that the reaping took place.
  EXPECT_TRUE(eventually([&] { return gone(*pid); })) << "the stopped run is reaped";
  // An exact match shows that the JSON line of the first run was removed and not appended to.
  EXPECT_TRUE(eventually([&] { return slurp(out_file) == "second\n"; }));
  EXPECT_EQ(slurp(settings.user_recipe_stderr_file("3")), "");

  // Kill: event, status killed, session data reset, the child reaped.
  orv_types::recipe::Prompt prompt;
  prompt.message = "ok?";
  st.setup(user).recipe().set_prompt(prompt);
  auto killed = control::kill_recipe(st, kAccount, user);
  EXPECT_EQ(
      events_of(killed),
      (std::vector<Event>{{5, Kind::KilledRecipe, "killed recipe in sim mode with PID " + std::to_string(*pid2)}}));
  EXPECT_EQ(st.setup(user).recipe().get_status(), RecipeStatus::Killed);
  EXPECT_FALSE(st.setup(user).recipe().get_prompt());
  EXPECT_TRUE(eventually([&] { return gone(*pid2); }));

  // The process has ended: no signal, no event and no status change; kill
  // still resets the session data.
  st.setup(user).recipe().update_status("complete");
  // The kill above cleared the prompt, so it is set again to see the next kill clear it.
  st.setup(user).recipe().set_prompt(prompt);
  // Kill comes last because it clears the prompt, which is checked after the loop.
  for (auto op : {control::pause_recipe, control::estop_recipe, control::kill_recipe}) {
    EXPECT_TRUE(op(st, kAccount, user).log_events.empty());
    EXPECT_EQ(st.setup(user).recipe().get_status(), RecipeStatus::Complete);
  }
  EXPECT_FALSE(st.setup(user).recipe().get_prompt());
  EXPECT_TRUE(control::resume_recipe(st, kAccount, user, RecipeStatus::Paused).log_events.empty());
  EXPECT_EQ(st.setup(user).recipe().get_status(), RecipeStatus::Complete);
  EXPECT_EQ(st.setup(user).recipe().get_pid(), pid2) << "kept until the next queue";
}

// Checks for whom a queueing is recorded and which mode its text names: the lab user gives "lab
// mode", a numbered user "sim mode".
TEST(RecipeControl, AccountsModesAndNothingToStart) {
  struct Case {
    std::optional<UserId> account;
    UserId user;
    std::optional<std::string> name;
    // The event holds a 32-bit user id, so account 0x100000002 is recorded by its low half, as 2.
    // No account, or the lab as account, gives no event.
    std::vector<Event> events;
  } cases[] = {
      {UserId::user(7), UserId::lab(), "mix", {{7, Kind::QueuedRecipe, "queued recipe 'mix' in lab mode"}}},
      {UserId::user(0x100000002ULL),
       UserId::user(1),
       std::nullopt,
       {{2, Kind::QueuedRecipe, "queued recipe 'unknown' in sim mode"}}},
      {std::nullopt, UserId::user(1), "mix", {}},  // a recipe-process request
      {UserId::lab(), UserId::lab(), "mix", {}},   // the lab is no account
  };
  for (const auto& c : cases) {
    Session s;
    // The name has to be stored before queueing, because the event text takes it from the recipe's
    // state.
    control::set_recipe_name(s.state, c.user, c.name);
    orv_test::RecordingRunner runner;
    // No code is passed, so the queueing is recorded but nothing is launched and no pid is stored.
    auto r = control::queue_recipe(s.state, c.account, c.user, std::nullopt, runner);
    ASSERT_TRUE(r);
    EXPECT_EQ(events_of(*r), c.events) << c.user.debug();
    EXPECT_TRUE(runner.launches().empty()) << "no code, nothing started";
    EXPECT_FALSE(s.state.setup(c.user).recipe().get_pid());
  }
}

TEST(RecipeControl, LaunchFollowsTheSettings) {
  struct Case {
    // An absent value acts like true: ORV_PAUSE_ON_QUEUE is "1" and the recipe shows Queued. False
    // gives "0" and Running.
    std::optional<bool> pause_on_queue;
    std::optional<std::uint64_t> serial;
    std::string pause;
    bool has_serial;
    RecipeStatus status;
  } cases[] = {{std::nullopt, std::nullopt, "1", false, RecipeStatus::Queued},
               {false, 12, "0", true, RecipeStatus::Running},
               {true, std::nullopt, "1", false, RecipeStatus::Queued}};
  for (const auto& c : cases) {
    TempRoot root;
    auto settings = settings_in(root.path);
    settings.settings.recipe.pause_on_queue = c.pause_on_queue;
    settings.deployment.serial_number = c.serial;
    Session s(settings);
    orv_test::RecordingRunner runner;
    // The pid the launch will report. The runner starts no process; it only records what it was
    // asked to launch.
    runner.push_spawn(pid_t(999999));
    ASSERT_TRUE(control::queue_recipe(s.state, std::nullopt, UserId::lab(), std::string("pass"), runner));
    EXPECT_EQ(s.state.setup(UserId::lab()).recipe().get_status(), c.status) << "set with the pid";
    ASSERT_EQ(runner.launches().size(), 1u);
    // A local copy, so that the reference l and the env taken from it stay valid for the rest of
    // the round.
    const auto launches = runner.launches();
    const auto& l = launches[0];
    EXPECT_EQ(l.argv, (std::vector<std::string>{"python3", "-c", "pass"}));
    EXPECT_EQ(l.in, -1) << "standard input is inherited";
    EXPECT_TRUE(l.own_group && l.ends_with_server) << "a group of its own, killed with the server";
    const auto& env = *l.env;
    std::vector<std::string> names;
    for (const auto& e : env) {
      const std::string key = e.substr(0, e.find('='));
      // Variables of this prefix that the test's own environment already holds also pass this
      // filter.
      if (key.rfind("ORV_", 0) == 0 || key == "PYTHONUNBUFFERED") names.push_back(key);
    }
    std::vector<std::string> order{"ORV_USER_ID", "ORV_TCP_ADDRESS", "ORV_TCP_PORT", "ORV_PAUSE_ON_QUEUE",
                                   "ORV_LOG_PATH"};
    if (c.has_serial) order.push_back("ORV_SERIAL_NUMBER");
    order.push_back("PYTHONUNBUFFERED");
    // Without this check the iterator arithmetic below could step in front of names.begin().
    ASSERT_GE(names.size(), order.size());
    // Only the tail is compared: with 8 names found and 6 expected, the first 2 may be inherited
    // ones and the last 6 must match in order.
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<long>(order.size()), names.end()), order);
    EXPECT_NE(std::find(env.begin(), env.end(), "ORV_PAUSE_ON_QUEUE=" + c.pause), env.end());
    // The lab user is written as "L" and not as a number.
    EXPECT_NE(std::find(env.begin(), env.end(), "ORV_USER_ID=L"), env.end());
    // Searches the whole environment and not just the tail, so a serial number that is not set
    // must be absent altogether.
    const bool serial = std::any_of(env.begin(), env.end(),
                                    [](const std::string& e) { return e.rfind("ORV_SERIAL_NUMBER=", 0) == 0; });
    EXPECT_EQ(serial, c.has_serial);
  }
}

// What the new run needs is made ready before the old run ends: a refusal
// then leaves it running and its code in place. A failure after the end
// (the program cannot be started) hands over the events of that end.
TEST(RecipeControl, QueueFailures) {
  const UserId user = UserId::user(2);
  const auto old_pid = [](const Sleeper& s) { return static_cast<std::uint64_t>(s.pid); };

  // No program: the old process runs on, the new code is not stored.
  Sleeper old;
  // The pid stays -1 when the spawn failed.
  ASSERT_GT(old.pid, 0);
  TempRoot root;
  auto no_python = settings_in(root.path);
  no_python.settings.recipe.python_path.reset();
  Session absent(no_python);
  // Pid and code are stored by hand, as if an earlier queueing had started this run.
  control::set_recipe_pid(absent.state, user, old_pid(old));
  control::set_recipe_code(absent.state, user, std::string("old"));
  HandlerResponse kept;
  // A failed result cannot carry events, so those that happened before the failure are handed over
  // through kept.
  auto r = control::queue_recipe(absent.state, kAccount, user, std::string("pass"), control::Replace::Always, &kept);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Common);
  EXPECT_EQ(r.error().display(), "Recipe Error: QueuingError - python path not set");
  // The sleeper is a child of the test and is waited for only in its destructor, so once killed it
  // would show as 'Z'.
  EXPECT_NE(proc_state(old_pid(old)), 'Z');
  EXPECT_EQ(absent.state.setup(user).recipe().get_code(), "old");
  EXPECT_EQ(absent.state.setup(user).recipe().get_pid(), old_pid(old));
  EXPECT_TRUE(kept.log_events.empty());

  // The application root is a file: the directories cannot be made.
  TempRoot root3;
  // The temporary stream is closed at the end of the statement. No directory can be created below
  // a regular file, so preparing the run fails.
  std::ofstream(root3.path / "file") << "x";
  auto blocked = settings_in(root3.path / "file");
  Session b(blocked);
  control::set_recipe_pid(b.state, user, old_pid(old));
  r = control::queue_recipe(b.state, kAccount, user, std::string("pass"), control::Replace::Always, &kept);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Common);
  EXPECT_NE(proc_state(old_pid(old)), 'Z');
  EXPECT_TRUE(kept.log_events.empty());

  // The empty default program cannot be started: only found once the old
  // run has ended, whose kill and the queue are handed over.
  TempRoot root2;
  auto empty = settings_in(root2.path);
  // Set but empty passes the "python path not set" check of the first case and fails only when the
  // program is started, hence the kind Io.
  empty.settings.recipe.python_path = "";
  Session e(empty);
  control::set_recipe_pid(e.state, user, old_pid(old));
  r = control::queue_recipe(e.state, kAccount, user, std::string("pass"), control::Replace::Always, &kept);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(eventually([&] { return proc_state(old_pid(old)) == 'Z'; }));
  // kept was still empty after the two refusals, so both events come from this call. There is no
  // StartedRecipe, as the start failed.
  EXPECT_EQ(
      events_of(kept),
      (std::vector<Event>{{5, Kind::KilledRecipe, "killed recipe in sim mode with PID " + std::to_string(old.pid)},
                          {5, Kind::QueuedRecipe, "queued recipe 'unknown' in sim mode"}}));
  EXPECT_FALSE(fs::exists(root2.path / "local" / "runs" / ".2.run.next")) << "the unused room goes";
}

}  // namespace recipe_control_test
