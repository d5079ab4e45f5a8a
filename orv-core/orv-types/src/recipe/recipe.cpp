/*
 * Holds one recipe and the process that runs it, and lets several threads read, change and signal
 * it. The data sits in a State behind a shared mutex. assign_pid and start_run record the process
 * and open a numbered run. A monitor can take a snapshot with run() and hand it back to
 * monitor_update or end_run, which use it to spot a newer run or a status change made since.
 * Pause, emergency stop, resume and kill go through control, which signals a single process or a
 * child's whole group.
 */
#include "orv_types/recipe/recipe.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "orv_util/process.hpp"

namespace orv_types::recipe {
namespace {

// Positions are the numeric values of RecipeStatus and are used in both directions, so the order
// here must match the enum.
constexpr std::array<std::string_view, 11> kStatusTexts{
    "compilation error", "fresh",  "queued", "running",  "paused",  "estopped",
    "comm error",        "failed", "killed", "complete", "unknown",
};

constexpr std::array<std::string_view, 5> kInputTypeTexts{"dropdown", "text_input", "buttons", "table", "csv"};

bool same_entry(const std::optional<common::system::settings::recipe::FileInfo>& a,
                const std::optional<common::system::settings::recipe::FileInfo>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->size == b->size && a->modified == b->modified && a->name == b->name);
}

}  // namespace

std::string_view to_str(RecipeStatus s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kStatusTexts.size() ? kStatusTexts[i] : "unknown";
}

std::optional<RecipeStatus> recipe_status_from_str(std::string_view text) {
  // "unknown" is itself in the table and gives a status; nullopt means that no entry matches the
  // text exactly.
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<RecipeStatus>(i);
  }
  return std::nullopt;
}

std::string_view to_str(InputType t) {
  const auto i = static_cast<std::size_t>(t);
  return i < kInputTypeTexts.size() ? kInputTypeTexts[i] : "text_input";
}

std::optional<InputType> input_type_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kInputTypeTexts.size(); ++i) {
    if (kInputTypeTexts[i] == text) return static_cast<InputType>(i);
  }
  return std::nullopt;
}

struct UserRecipe::State {
  // Lent out by take_turn() and not locked by the other methods here, so its holder can call them.
  // mu guards the remaining fields.
  mutable std::mutex turn;
  mutable std::shared_mutex mu;
  Recipe recipe;
  // The identity of the recorded process, so a stale pid is never signalled.
  std::optional<orv_util::process::ProcessRecord> process;
  // Chooses the path in control(): when true, the recorded process is signalled as the leader of a
  // group.
  bool child = false;
  std::optional<ExitStatus> exit;
  std::optional<RecipeStatus> reported;
  // The process last marked as killed. new_run() leaves it, since comparing records tells the old
  // process from a new one.
  std::optional<orv_util::process::ProcessRecord> killed;
  std::uint64_t run = 0;
  bool ended = false;
  // Counts calls, not differences, so a change from running to paused and back still shows as 2.
  std::uint64_t status_changes = 0;
  bool paused_by_monitor = false;

  // Every status change but the monitor's own pause goes through here.
  void set_status(RecipeStatus status) {
    recipe.status = status;
    ++status_changes;
    paused_by_monitor = false;
  }
  void new_run() {
    ++run;
    ended = false;
    exit.reset();
    reported.reset();
  }
};

namespace {

// Read before any lock: it reads the process table. A pid beyond 32 bits or
// one that is already gone gets no record and is never signalled.
std::optional<orv_util::process::ProcessRecord> identity_of(std::uint64_t pid) {
  // The cast below would cut the number: 4294967297 would become pid 1.
  if (pid > UINT32_MAX) return std::nullopt;
  auto r = orv_util::process::record_process(static_cast<std::uint32_t>(pid));
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

std::string ExitStatus::text() const {
  return signal != 0 ? "signal " + std::to_string(signal) : "exit status " + std::to_string(code);
}

UserRecipe::UserRecipe() : s_(std::make_shared<State>()) {}

// The guard holds the shared lock while it lives, so its thread must drop it before calling a
// method that locks mu for writing.
UserRecipe::ReadGuard UserRecipe::read() const { return ReadGuard(s_->recipe, std::shared_lock(s_->mu)); }

std::unique_lock<std::mutex> UserRecipe::take_turn() const { return std::unique_lock(s_->turn); }

Recipe UserRecipe::to_recipe() const {
  std::shared_lock l(s_->mu);
  return s_->recipe;
}

RecipeStatusData UserRecipe::to_recipe_status_data() const {
  std::shared_lock l(s_->mu);
  return RecipeStatusData::from(s_->recipe);
}

void UserRecipe::assign_pid(std::uint64_t pid) {
  auto identity = identity_of(pid);
  std::unique_lock l(s_->mu);
  // The same pid with the same process record keeps the current run, with its exit and reported
  // status. Without a record the two cannot be matched, so a new run starts.
  const bool same = s_->recipe.pid == pid && identity && s_->process == identity;
  s_->recipe.pid = pid;
  if (same) return;
  s_->process = std::move(identity);
  s_->child = false;
  s_->new_run();
}

void UserRecipe::start_run(std::uint64_t pid, RecipeStatus status, bool child) {
  auto identity = identity_of(pid);
  std::unique_lock l(s_->mu);
  s_->recipe.pid = pid;
  s_->set_status(status);
  s_->process = std::move(identity);
  s_->child = child;
  // Opens a new run even for an unchanged process, unlike assign_pid.
  s_->new_run();
}

void UserRecipe::set_exit(const orv_util::process::ProcessRecord& run, ExitStatus exit) {
  std::unique_lock l(s_->mu);
  // An exit that arrives after another process was recorded is dropped.
  if (s_->process == run) s_->exit = exit;
}

RecipeRun UserRecipe::run() const {
  std::shared_lock l(s_->mu);
  // One lock covers all the fields, so the run id and change count fit the status beside them.
  return {s_->recipe.pid,    s_->process, s_->child, s_->exit,           s_->reported,         s_->killed,
          s_->recipe.status, s_->run,     s_->ended, s_->status_changes, s_->paused_by_monitor};
}

bool UserRecipe::has_live_process() const {
  std::optional<orv_util::process::ProcessRecord> process, killed;
  {
    std::shared_lock l(s_->mu);
    process = s_->process;
    killed = s_->killed;
  }
  // Asked after the lock is released, so the process lookup does not hold up writers. A process
  // marked as killed counts as not live even before it is gone.
  return process && process != killed && orv_util::process::is_running(*process);
}

std::optional<std::uint64_t> UserRecipe::get_pid() const {
  std::shared_lock l(s_->mu);
  return s_->recipe.pid;
}

std::optional<orv_util::process::ProcessRecord> UserRecipe::get_process() const {
  std::shared_lock l(s_->mu);
  return s_->process;
}

bool UserRecipe::should_update(RecipeStatus status, const RecipeFileData& fd) const {
  std::shared_lock l(s_->mu);
  const auto& cur = s_->recipe;
  if (status != cur.status) return true;
  return !same_entry(fd.log, cur.file_data.log) || !same_entry(fd.std_out, cur.file_data.std_out) ||
         !same_entry(fd.std_err, cur.file_data.std_err);
}

void UserRecipe::update_status(std::string_view text) {
  auto s = recipe_status_from_str(text);
  if (!s) return;
  std::unique_lock l(s_->mu);
  s_->set_status(*s);
  s_->reported = *s;
}

void UserRecipe::update_status_and_file_data(RecipeStatus status, RecipeFileData file_data) {
  std::unique_lock l(s_->mu);
  s_->set_status(status);
  s_->recipe.file_data = std::move(file_data);
}

void UserRecipe::monitor_update(const RecipeRun& seen, RecipeStatus status, RecipeFileData file_data) {
  std::unique_lock l(s_->mu);
  if (s_->run != seen.id) return;
  s_->recipe.file_data = std::move(file_data);
  // File data is taken for the current run either way, but the status is dropped if someone set it
  // since the snapshot. If the monitor saw count 4 and a resume made it 5, a late Paused does not
  // undo the resume.
  if (s_->status_changes != seen.status_changes || status == s_->recipe.status) return;
  s_->set_status(status);
  // Comes after set_status, which clears the flag.
  s_->paused_by_monitor = status == RecipeStatus::Paused;
}

bool UserRecipe::end_run(const RecipeRun& seen, RecipeStatus status) {
  std::unique_lock l(s_->mu);
  // At most one call per run gets true. After a false caused by a status change, a fresh run()
  // snapshot is needed to try again.
  if (s_->run != seen.id || s_->ended || s_->status_changes != seen.status_changes) return false;
  s_->ended = true;
  // Skipping an equal status leaves the change count and paused_by_monitor as they are.
  if (status != s_->recipe.status) s_->set_status(status);
  return true;
}

RecipeStatus UserRecipe::get_status() const {
  std::shared_lock l(s_->mu);
  return s_->recipe.status;
}

bool UserRecipe::is_active() const { return recipe::is_active(get_status()); }

// A process may outlive its active status, so both are asked.
bool UserRecipe::is_busy() const { return is_active() || has_live_process(); }

void UserRecipe::reset() {
  {
    std::unique_lock l(s_->mu);
    s_->recipe.prompt.reset();
  }
  std::unique_lock l(s_->mu);
  s_->recipe.input.reset();
}

ProcessControlResult UserRecipe::control(Signal sig, RecipeStatus status) {
  namespace proc = orv_util::process;
  std::optional<std::uint64_t> pid;
  std::optional<proc::ProcessRecord> identity;
  bool child = false;
  {
    std::shared_lock l(s_->mu);
    pid = s_->recipe.pid;
    identity = s_->process;
    child = s_->child;
    // A process already marked as killed is treated as having no identity, which ends the call
    // below without a signal.
    if (identity && identity == s_->killed) identity.reset();
  }
  if (!pid) return {false, std::nullopt};
  if (!identity) return {false, pid};
  const bool running = proc::is_running(*identity);
  // Handed over even when the leader has ended, because a kill still has to reach the rest of its
  // group.
  if (child) return control_group(sig, status, *identity, running);
  if (!running) return {false, pid};
  std::optional<proc::ProcessRecord> killed_before;
  RecipeStatus status_before = status;
  if (sig == Signal::Kill) {
    // Marked before the signal, so the run's end is never taken for its own.
    std::unique_lock l(s_->mu);
    // The lock was free since the snapshot, so another run may have been recorded, and its status
    // must not be set to killed.
    if (s_->process != identity) return {false, pid};
    killed_before = std::exchange(s_->killed, identity);
    status_before = s_->recipe.status;
    s_->set_status(status);
  }
  bool ok = false;
  switch (sig) {
    case Signal::Suspend: ok = proc::pause_process_by_pid(*identity).has_value(); break;
    case Signal::Resume: ok = proc::resume_process_by_pid(*identity).has_value(); break;
    case Signal::Kill: ok = proc::kill_process_by_pid(*identity).has_value(); break;
  }
  std::unique_lock l(s_->mu);
  if (sig == Signal::Kill) {
    // A failed kill is undone only where nothing has moved on: the mark if it is still this
    // process, the status if it is still the one set above. The undo is a change too, so a count
    // of 7 ends at 9.
    if (!ok && s_->killed == identity) {
      s_->killed = killed_before;
      if (s_->recipe.status == status) s_->set_status(status_before);
    }
  } else if (ok && s_->process == identity) {
    // Suspend and resume set the status after the signal succeeded, and not if a new process has
    // been recorded meanwhile.
    s_->set_status(status);
  }
  return {ok, pid};
}

ProcessControlResult UserRecipe::control_group(Signal sig, RecipeStatus status,
                                               const orv_util::process::ProcessRecord& leader, bool running) {
  namespace proc = orv_util::process;
  // Held while signalling: the exit is stored before the leader is reaped,
  // so the leader cannot be reaped between the test and the signal.
  std::unique_lock l(s_->mu);
  const std::optional<std::uint64_t> pid = s_->recipe.pid;
  // Repeats the checks of control() under this lock and adds the exit: once the leader is reaped,
  // its number may be reused.
  if (s_->process != leader || s_->exit || s_->killed == leader) return {false, pid};
  if (!running) {
    // Ended by itself: its descendants go, its end stays its own.
    if (sig == Signal::Kill) (void)proc::kill_group(leader.pid);
    return {false, pid};
  }
  orv_util::Status<proc::Error> sent = orv_util::Ok{};
  switch (sig) {
    case Signal::Suspend: sent = proc::pause_group(leader.pid); break;
    case Signal::Resume: sent = proc::resume_group(leader.pid); break;
    case Signal::Kill: sent = proc::kill_group(leader.pid); break;
  }
  // No undo is needed as in control(), since nothing was written before the signal and the lock is
  // still held.
  if (!sent) return {false, pid};
  if (sig == Signal::Kill) s_->killed = leader;
  s_->set_status(status);
  return {true, pid};
}

ProcessControlResult UserRecipe::modify_recipe(RecipeStatus status) {
  // Both cases send the same signal and differ in the recorded status; a status other than
  // Estopped becomes Paused.
  return control(Signal::Suspend, status == RecipeStatus::Estopped ? RecipeStatus::Estopped : RecipeStatus::Paused);
}

ProcessControlResult UserRecipe::pause_recipe() { return modify_recipe(RecipeStatus::Paused); }
ProcessControlResult UserRecipe::estop_recipe() { return modify_recipe(RecipeStatus::Estopped); }
ProcessControlResult UserRecipe::resume_recipe() { return control(Signal::Resume, RecipeStatus::Running); }
ProcessControlResult UserRecipe::kill_recipe() { return control(Signal::Kill, RecipeStatus::Killed); }

void UserRecipe::set_code(std::string code) {
  std::unique_lock l(s_->mu);
  s_->recipe.code = std::move(code);
}
std::optional<std::string> UserRecipe::get_code() const {
  std::shared_lock l(s_->mu);
  return s_->recipe.code;
}
void UserRecipe::clear_code() {
  std::unique_lock l(s_->mu);
  s_->recipe.code.reset();
}
void UserRecipe::set_name(std::string name) {
  std::unique_lock l(s_->mu);
  s_->recipe.name = std::move(name);
}
std::optional<std::string> UserRecipe::get_name() const {
  std::shared_lock l(s_->mu);
  return s_->recipe.name;
}
void UserRecipe::clear_name() {
  std::unique_lock l(s_->mu);
  s_->recipe.name.reset();
}
void UserRecipe::set_prompt(const Prompt& p) {
  std::unique_lock l(s_->mu);
  s_->recipe.prompt = p;
}
std::optional<Prompt> UserRecipe::get_prompt() const {
  std::shared_lock l(s_->mu);
  return s_->recipe.prompt;
}
void UserRecipe::clear_prompt() {
  std::unique_lock l(s_->mu);
  s_->recipe.prompt.reset();
}
void UserRecipe::set_input(const Input& i) {
  std::unique_lock l(s_->mu);
  // Replaces the whole input, its value included, whereas set_input_value works on the input
  // already there.
  s_->recipe.input = i;
}
std::optional<Input> UserRecipe::get_input() const {
  std::shared_lock l(s_->mu);
  return s_->recipe.input;
}
void UserRecipe::set_input_value(const common::json::Json& v) { set_input_value(InputValue(v)); }
void UserRecipe::set_input_value(InputValue v) {
  std::unique_lock l(s_->mu);
  // Without an input there is nothing to hold the value, and it is dropped.
  if (s_->recipe.input) s_->recipe.input->set_value(std::move(v));
}
std::optional<common::json::Json> UserRecipe::get_input_value() const {
  std::shared_lock l(s_->mu);
  if (!s_->recipe.input || !s_->recipe.input->value) return std::nullopt;
  // Converted while the shared lock is held; get_input_value_text copies first and converts after
  // the release.
  return s_->recipe.input->value->to_json();
}
std::optional<std::string> UserRecipe::get_input_value_text(bool sorted_keys) const {
  std::optional<InputValue> v;
  {
    std::shared_lock l(s_->mu);
    if (!s_->recipe.input || !s_->recipe.input->value) return std::nullopt;
    v = s_->recipe.input->value;  // a table is shared, not copied
  }
  return v->to_text(sorted_keys);
}
void UserRecipe::clear_input() {
  std::unique_lock l(s_->mu);
  s_->recipe.input.reset();
}

}  // namespace orv_types::recipe
