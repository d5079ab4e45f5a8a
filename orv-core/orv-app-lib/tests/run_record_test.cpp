// Records of the recipe runs the server started: written when a queue starts
// a process, removed with the run's end, and ended at the next start when a
// crash left them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "orv_app_lib/state/recipe.hpp"
#include "orv_app_lib/state/recipe/run_end.hpp"
#include "orv_app_lib/state/recipe/run_record.hpp"
#include "orv_util/process.hpp"
#include "recipe_fixture.hpp"

namespace run_record_test {

using namespace recipe_test;
namespace run_record = orv_app_lib::state::recipe::run_record;
namespace run_end = orv_app_lib::state::recipe::run_end;
namespace proc = orv_util::process;
using common::types::user::UserId;
using orv_app_lib::db::log_event::system::SystemLogEvent;
using orv_app_lib::db::log_event::system::SystemLogEventType;

namespace {

std::vector<proc::ProcessInfo> running_in_group(std::uint32_t group) {
  std::vector<proc::ProcessInfo> out;
  for (const auto& p : proc::snapshot())
    if (p.group == group && p.status != proc::ProcessStatus::Zombie && p.status != proc::ProcessStatus::Dead)
      out.push_back(p);
  return out;
}

}  // namespace

TEST(RunRecord, TextRoundTripAndBrokenTexts) {
  const run_record::Record r{4242, 1000, 987654, "0b1c-boot", UserId::user(7)};
  EXPECT_EQ(run_record::parse(run_record::to_text(r)), r);
  const run_record::Record lab{1, 0, 0, "b", UserId::lab()};
  EXPECT_EQ(run_record::parse(run_record::to_text(lab)), lab);
  const std::string text = run_record::to_text(r);
  for (const std::string& bad :
       {std::string(), text.substr(0, text.size() - 1), text.substr(text.find('\n') + 1), "group=x\n" + text,
        text + "extra=1\n", std::string("group=1\nowner=2\nstart_time=3\nboot_id=\nslot=L\n")})
    EXPECT_FALSE(run_record::parse(bad)) << bad;
}

// The room of the next record is taken while the slot's record stays as it
// was; completed, the new record replaces it; unused, the room goes, and a
// room a crash left names no run at the next start.
TEST(RunRecord, ARoomIsReservedBesideTheRecordItReplaces) {
  TempRoot root;
  const auto settings = settings_in(root.path);
  const auto slot = UserId::user(5);
  const auto self = proc::record_process(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  ASSERT_TRUE(run_record::started(settings, slot, *self));
  const auto before = slurp(run_record::file_of(settings, slot));
  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(run_record::folder(settings))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    auto room = run_record::reserve(settings, slot);
    ASSERT_TRUE(room) << room.error();
    EXPECT_EQ(slurp(run_record::file_of(settings, slot)), before);
    EXPECT_EQ(entries(), (std::vector<std::string>{".5.run.next", "5.run"}));
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"5.run"}));

  proc::ProcessRecord next = *self;
  next.start_time += 1;
  {
    auto room = run_record::reserve(settings, slot);
    ASSERT_TRUE(room);
    ASSERT_TRUE(room->complete(next));
    EXPECT_FALSE(room->complete(next));
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"5.run"}));
  const auto record = run_record::parse(slurp(run_record::file_of(settings, slot)));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->start_time, next.start_time);
  EXPECT_EQ(record->group, self->pid);
  struct stat st {};
  ASSERT_EQ(::stat(run_record::file_of(settings, slot).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A room left by a crash: removed at the start without a word of a run.
  auto left = run_record::reserve(settings, slot);
  ASSERT_TRUE(left);
  fs::remove(run_record::file_of(settings, slot));
  fs::copy_file(run_record::folder(settings) / ".5.run.next", run_record::folder(settings) / ".crash.run.next");
  EXPECT_TRUE(run_record::end_left_over(settings).log_events.empty());
  EXPECT_FALSE(fs::exists(run_record::folder(settings) / ".crash.run.next"));
}

// The queued process leads its own group and has its record, owner-only,
// from the moment it is reported started until its end is recorded.
TEST(RunRecord, AQueuedRunIsRecordedUntilItsEnd) {
  Session s;
  const auto user = UserId::user(3);
  auto queued = orv_app_lib::state::recipe::queue_recipe(s.state, user, user, "import time\ntime.sleep(30)\n");
  ASSERT_TRUE(queued) << queued.error().debug();
  auto recipe = s.state.setup(user).recipe();
  const auto pid = static_cast<std::uint32_t>(*recipe.get_pid());
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
  const auto path = run_record::file_of(s.settings, user);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto record = run_record::parse(slurp(path));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (run_record::Record{pid, static_cast<std::uint32_t>(::geteuid()),
                                         proc::record_process(pid)->start_time, run_record::boot_id(), user}));

  // Another slot's end, or another group's, leaves it.
  run_record::ended(s.settings, UserId::lab(), pid);
  run_record::ended(s.settings, user, pid + 1);
  EXPECT_TRUE(fs::exists(path));

  (void)orv_app_lib::state::recipe::kill_recipe(s.state, user, user);
  orv_app_lib::handlers::HandlerResponse events;
  EXPECT_TRUE(eventually([&] {
    run_end::record_before_replacing(s.state, user, recipe, events);
    return recipe.run().ended;
  }));
  EXPECT_FALSE(fs::exists(path));

  // A stop of the server ends the runs itself: nothing left for the next start.
  ASSERT_TRUE(orv_app_lib::state::recipe::queue_recipe(s.state, user, user, "import time\ntime.sleep(30)\n"));
  EXPECT_TRUE(fs::exists(path));
  s.state.shutdown();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(run_record::end_left_over(s.settings).log_events.empty());
}

// What a crashed server left: a record of this boot ends every process of
// its group that is not older than the recipe, and its run's end is
// recorded as failed; a record of another boot, or a broken one, is only
// removed.
TEST(RunRecord, LeftOverRunsAreEndedAtStart) {
  struct Case {
    const char* name;
    bool this_boot;
    std::int64_t start_shift;  // added to the recipe's start time in the record
    bool killed;
  };
  const Case cases[] = {
      {"this boot", true, 0, true},
      {"another boot", false, 0, false},
      {"group id reused by older processes", true, 1000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    const auto settings = settings_in(root.path);
    orv_util::command::Launch l{{"sh", "-c", "sleep 60 & exec sleep 60"}};
    l.own_group = true;
    auto pid = orv_util::command::SystemRunner().spawn(l);
    ASSERT_TRUE(pid);
    const auto group = static_cast<std::uint32_t>(*pid);
    ASSERT_TRUE(eventually([&] { return running_in_group(group).size() == 2; }));
    auto record = proc::record_process(group);
    ASSERT_TRUE(record);
    record->start_time += static_cast<std::uint64_t>(c.start_shift);
    ASSERT_TRUE(run_record::started(settings, UserId::user(5), *record));
    if (!c.this_boot) {
      auto text = run_record::parse(slurp(run_record::file_of(settings, UserId::user(5))));
      text->boot_id = "another-boot";
      orv_test::spit(run_record::file_of(settings, UserId::user(5)), run_record::to_text(*text));
    }
    orv_test::spit(run_record::folder(settings) / "L.run", "not a record\n");

    const auto events = run_record::end_left_over(settings);
    EXPECT_EQ(running_in_group(group).empty(), c.killed);
    ASSERT_EQ(events.log_events.size(), c.this_boot ? 1u : 0u);
    if (c.this_boot) {
      const auto* e = std::get_if<SystemLogEvent>(&events.log_events.front().event);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, SystemLogEventType::RecipeFailed);
      EXPECT_EQ(e->detail, "server ended unexpectedly");
    }
    EXPECT_TRUE(fs::is_empty(run_record::folder(settings)));
    ::killpg(static_cast<pid_t>(group), SIGKILL);
    (void)orv_util::command::wait_child(*pid);
  }
}

}  // namespace run_record_test
