// A user's recipe slot against real python3 processes: one run at a time
// whatever arrives at once, and every process a run starts ends with it.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/state/recipe.hpp"
#include "orv_bg/bg/monitor.hpp"
#include "orv_test/net.hpp"
#include "orv_test/temp_dir.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/process.hpp"

namespace recipe_slot_test {

namespace {

namespace fs = std::filesystem;
namespace control = orv_app_lib::state::recipe;
using namespace std::chrono_literals;
using orv_app_lib::db::log_event::user::UserLogEvent;
using orv_app_lib::db::log_event::user::UserLogEventType;
using orv_app_lib::error::ResponseError;
using orv_types::recipe::RecipeStatus;
using UserId = common::types::user::UserId;

// A /proc file of a process that ends while it is read reads as empty.
std::string slurp(const fs::path& p) { return orv_util::process::read_small_file(p).value_or(""); }

// State letter and process group of /proc/<pid>/stat; none when gone.
struct Stat {
  char state = 0;
  std::uint32_t group = 0;
};
std::optional<Stat> stat_of(std::uint32_t pid) {
  const std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return std::nullopt;
  std::istringstream rest(s.substr(close + 2));
  Stat st;
  std::uint32_t ppid = 0;
  if (!(rest >> st.state >> ppid >> st.group)) return std::nullopt;
  return st;
}

bool alive(std::uint32_t pid) {
  const auto s = stat_of(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

std::vector<std::uint32_t> all_pids() {
  std::vector<std::uint32_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const auto n = std::strtoul(e->d_name, &end, 10);
    if (end && *end == '\0' && n > 0) out.push_back(static_cast<std::uint32_t>(n));
  }
  ::closedir(d);
  return out;
}

// Live processes whose command line holds `marker`. Each is read again
// after the sweep, so any two returned were alive at one moment: the later
// one's first read falls between the earlier one's two reads.
std::vector<std::uint32_t> alive_with(const std::string& marker) {
  std::vector<std::uint32_t> seen;
  for (const auto pid : all_pids()) {
    const std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find(marker) != std::string::npos && alive(pid)) seen.push_back(pid);
  }
  std::erase_if(seen, [](std::uint32_t pid) { return !alive(pid); });
  return seen;
}

// Live processes of the group `group`.
std::vector<std::uint32_t> group_members(std::uint32_t group) {
  std::vector<std::uint32_t> out;
  for (const auto pid : all_pids()) {
    const auto s = stat_of(pid);
    if (s && s->group == group && s->state != 'Z' && s->state != 'X') out.push_back(pid);
  }
  return out;
}

// The decimal PID that ends an event's detail.
std::uint64_t pid_in(const std::string& detail) {
  const auto at = detail.rfind(' ');
  return std::stoull(detail.substr(at + 1));
}

// The interpreter itself, not a launcher that runs helpers of its own in the
// recipe's group.
const std::string& python() {
  static const std::string path = [] {
    auto r = orv_util::command::SystemRunner().run({{"python3", "-c", "import sys; print(sys.executable)"}});
    std::string out = r && r->success() ? r->out : "python3";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? std::string("python3") : out;
  }();
  return path;
}

struct Slot {
  orv_test::TempDir root;
  orv_app_lib::state::AppState state;
  orv_bg::bg::monitor::ProcessInformation info;
  UserId user = UserId::user(3);
  UserId account = UserId::user(5);

  explicit Slot(bool pause_on_queue = true)
      : state(256, [&] {
          auto s = common::system::SystemSettings::default_settings();
          s.root = root.path.string();
          s.settings.recipe.python_path = python();
          s.settings.recipe.pause_on_queue = pause_on_queue;
          return s;
        }()) {}
  ~Slot() { state.shutdown(); }

  orv_types::recipe::UserRecipe recipe() { return state.setup(user).recipe(); }
  std::vector<orv_app_lib::db::log_event::system::SystemLogEvent> pass() {
    orv_app_lib::handlers::HandlerResponse out;
    EXPECT_TRUE(orv_bg::bg::monitor::monitor_recipe(state, info, out));
    std::vector<orv_app_lib::db::log_event::system::SystemLogEvent> events;
    for (const auto& e : out.log_events)
      events.push_back(std::get<orv_app_lib::db::log_event::system::SystemLogEvent>(e.event));
    return events;
  }
};

// Eight queues at once on one slot, with and without force, while /proc is
// sampled every 10 ms: never two processes of the slot alive, every accepted
// run's end recorded once (killed by the next accepted queue or at the
// round's end), and after the stop no process of the slot left.
TEST(RecipeSlot, ParallelQueuesKeepOneRunPerSlot) {
  constexpr int kRounds = 20;
  constexpr int kQueues = 8;
  Slot slot;
  const std::string marker = "slot-" + slot.root.path.filename().string();
  const std::string code = "import time\ntime.sleep(60)\n# " + marker + "\n";

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      const auto n = alive_with(marker).size();
      if (n > most) most = n;
      std::this_thread::sleep_for(10ms);
    }
  });
  struct Joined {
    std::atomic<bool>& on;
    std::thread& t;
    ~Joined() {
      on = false;
      if (t.joinable()) t.join();
    }
  } joined{sampling, sampler};

  for (const auto replace : {control::Replace::WhenIdle, control::Replace::Always}) {
    for (int round = 0; round < kRounds; ++round) {
      std::mutex mu;
      std::vector<std::uint64_t> started, killed;
      int refused = 0;
      auto note = [&](const orv_app_lib::handlers::HandlerResponse& r) {
        for (const auto& e : r.log_events) {
          const auto* u = std::get_if<UserLogEvent>(&e.event);
          if (!u || !u->detail) continue;
          if (u->kind == UserLogEventType::StartedRecipe) started.push_back(pid_in(*u->detail));
          if (u->kind == UserLogEventType::KilledRecipe) killed.push_back(pid_in(*u->detail));
        }
      };
      std::atomic<int> ready{0};
      std::vector<std::thread> queues;
      for (int i = 0; i < kQueues; ++i) {
        queues.emplace_back([&] {
          ++ready;
          while (ready < kQueues) std::this_thread::yield();
          auto r = control::queue_recipe(slot.state, slot.account, slot.user, code, replace);
          std::lock_guard g(mu);
          if (r) {
            note(*r);
          } else {
            EXPECT_EQ(r.error().code(), ResponseError::RecipeIsActive) << r.error().debug();
            ++refused;
          }
        });
      }
      for (auto& t : queues) t.join();
      const bool last = replace == control::Replace::Always && round == kRounds - 1;
      if (last) {
        slot.state.shutdown();
      } else {
        note(control::kill_recipe(slot.state, slot.account, slot.user));
      }
      if (replace == control::Replace::WhenIdle) {
        EXPECT_EQ(started.size(), 1u) << "round " << round;
        EXPECT_EQ(refused, kQueues - 1) << "round " << round;
      } else {
        EXPECT_EQ(started.size(), static_cast<std::size_t>(kQueues)) << "round " << round;
        EXPECT_EQ(refused, 0);
      }
      // Each run's end once: killed by the next one in, or at the round's end.
      auto expect = started;
      if (last && !expect.empty()) expect.pop_back();
      std::sort(expect.begin(), expect.end());
      std::sort(killed.begin(), killed.end());
      EXPECT_EQ(killed, expect) << "round " << round;
    }
  }
  EXPECT_TRUE(orv_test::eventually([&] { return alive_with(marker).empty(); }, 30s)) << "a process outlived the stop";
  sampling = false;
  sampler.join();
  EXPECT_LE(most.load(), 1u) << "two processes of one slot alive at once";

  // Once stopping, a queue starts nothing.
  auto after = control::queue_recipe(slot.state, slot.account, slot.user, code, control::Replace::Always);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), ResponseError::RecipeIsActive);
  EXPECT_TRUE(alive_with(marker).empty());
}

// A queue without force right after the run's process exited: the end is
// decided then (its event first), not refused until the monitor's pass.
TEST(RecipeSlot, QueueRightAfterTheExitRecordsTheEndAndStarts) {
  Slot slot(false);
  auto first = control::queue_recipe(slot.state, slot.account, slot.user, "pass\n", control::Replace::WhenIdle);
  ASSERT_TRUE(first) << first.error().debug();
  const auto leader = *slot.recipe().get_process();
  ASSERT_TRUE(orv_test::eventually([&] { return !orv_util::process::is_running(leader); }, 30s));
  EXPECT_EQ(slot.recipe().get_status(), RecipeStatus::Running) << "no pass has seen the end";
  auto again = control::queue_recipe(slot.state, slot.account, slot.user, "import time\ntime.sleep(60)\n",
                                     control::Replace::WhenIdle);
  ASSERT_TRUE(again) << again.error().debug();
  ASSERT_EQ(again->log_events.size(), 3u);
  const auto* end = std::get_if<orv_app_lib::db::log_event::system::SystemLogEvent>(&again->log_events[0].event);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->detail, "recipe with PID " + std::to_string(leader.pid) + " completed in sim mode");
  EXPECT_TRUE(slot.pass().empty()) << "recorded once";
  // The new run is live: one more queue without force is refused.
  auto third = control::queue_recipe(slot.state, slot.account, slot.user, "pass\n", control::Replace::WhenIdle);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code(), ResponseError::RecipeIsActive);
}

// A recipe whose child runs on: whichever way the run ends, the whole
// process group goes with it.
TEST(RecipeSlot, EveryDescendantEndsWithItsRun) {
  enum class End { Exits, Killed, Requeued };
  struct Case {
    const char* name;
    End end;
    RecipeStatus status;  // of the slot, once a pass has seen the end
  } cases[] = {
      {"forks a sleeping child and exits 0", End::Exits, RecipeStatus::Complete},
      {"forks and is killed", End::Killed, RecipeStatus::Killed},
      {"forks and is queued over", End::Requeued, RecipeStatus::Running},
  };
  for (const auto& c : cases) {
    Slot slot(false);
    const auto child_file = slot.root.path / "child.pid";
    const std::string code =
        "import os, sys, time\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    open(" +
        std::string("'") + child_file.string() +
        "', 'w').write(str(os.getpid()))\n"
        "    time.sleep(60)\n"
        "    os._exit(0)\n"
        "while not os.path.exists('" +
        child_file.string() + "'): time.sleep(0.01)\n" + (c.end == End::Exits ? "sys.exit(0)\n" : "time.sleep(60)\n");
    ASSERT_TRUE(control::queue_recipe(slot.state, slot.account, slot.user, code)) << c.name;
    const auto leader = *slot.recipe().get_process();
    ASSERT_TRUE(orv_test::eventually([&] { return !slurp(child_file).empty(); }, 30s)) << c.name;
    const auto child = static_cast<std::uint32_t>(std::stoul(slurp(child_file)));
    ASSERT_EQ(stat_of(child)->group, leader.pid) << c.name << ": the child is in the run's group";
    switch (c.end) {
      case End::Exits: break;
      case End::Killed: control::kill_recipe(slot.state, slot.account, slot.user); break;
      case End::Requeued: {
        fs::remove(child_file);
        ASSERT_TRUE(control::queue_recipe(slot.state, slot.account, slot.user, "import time\ntime.sleep(60)\n"));
        break;
      }
    }
    EXPECT_TRUE(orv_test::eventually([&] { return group_members(leader.pid).empty(); }, 30s))
        << c.name << ": the group outlived its run";
    EXPECT_FALSE(alive(child)) << c.name;
    ASSERT_TRUE(orv_test::eventually(
        [&] {
          slot.pass();
          return slot.recipe().get_status() == c.status;
        },
        5s))
        << c.name << ": " << orv_types::recipe::to_str(slot.recipe().get_status());
  }
}

// Pause and emergency stop hold the whole group: a child that keeps counting
// stops too, and resumes with its run.
TEST(RecipeSlot, PauseAndEstopHoldTheWholeGroup) {
  Slot slot(false);
  const auto count_file = slot.root.path / "count";
  const std::string code =
      "import os, time\n"
      "if os.fork() == 0:\n"
      "    n = 0\n"
      "    while True:\n"
      "        n += 1\n"
      "        open('" +
      count_file.string() +
      "', 'w').write(str(n))\n"
      "        time.sleep(0.01)\n"
      "time.sleep(60)\n";
  ASSERT_TRUE(control::queue_recipe(slot.state, slot.account, slot.user, code));
  const auto leader = *slot.recipe().get_process();
  ASSERT_TRUE(orv_test::eventually([&] { return !slurp(count_file).empty(); }, 30s));
  ASSERT_EQ(group_members(leader.pid).size(), 2u);
  const auto members = group_members(leader.pid);
  auto all_in = [&](char want) {
    return orv_test::eventually([&] {
      return std::all_of(members.begin(), members.end(), [&](std::uint32_t p) {
        const auto s = stat_of(p);
        return s && (want == 'T' ? s->state == 'T' : s->state != 'T');
      });
    });
  };
  auto count = [&] {
    const auto text = slurp(count_file);
    return text.empty() ? 0 : std::stoi(text);
  };
  struct Step {
    const char* name;
    orv_app_lib::handlers::HandlerResponse (*act)(const orv_app_lib::state::AppState&, const std::optional<UserId>&,
                                                  const UserId&);
  } steps[] = {{"pause", control::pause_recipe}, {"estop", control::estop_recipe}};
  for (const auto& s : steps) {
    s.act(slot.state, slot.account, slot.user);
    ASSERT_TRUE(all_in('T')) << s.name << ": every process of the group stopped";
    const int held = count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(), held) << s.name << ": the child counted on while stopped";
    control::resume_recipe(slot.state, slot.account, slot.user, std::nullopt);
    ASSERT_TRUE(all_in('R')) << s.name << ": every process of the group runs again";
    EXPECT_TRUE(orv_test::eventually([&] { return count() > held; })) << s.name;
  }
  slot.state.shutdown();
  EXPECT_TRUE(orv_test::eventually([&] { return group_members(leader.pid).empty(); }, 30s));
}

}  // namespace

}  // namespace recipe_slot_test
