#pragma once
// A user's recipe slot: run record, status and process control.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.hpp"

#include "common/system/settings/recipe.hpp"
#include "orv_types/recipe/prompt.hpp"
#include "orv_util/guarded.hpp"
#include "orv_util/process.hpp"

namespace orv_types::recipe {

using common::system::settings::recipe::RecipeFileData;

enum class RecipeStatus : std::uint8_t {
  CompilationError = 0,
  Fresh = 1,
  Queued = 2,
  Running = 3,
  Paused = 4,
  Estopped = 5,
  CommError = 6,
  Failed = 7,
  Killed = 8,
  Complete = 9,
  Unknown = 10,
};

std::string_view to_str(RecipeStatus s);
// Exact, case-sensitive.
std::optional<RecipeStatus> recipe_status_from_str(std::string_view text);
// Running, paused or estopped.
inline bool is_active(RecipeStatus s) {
  return s == RecipeStatus::Running || s == RecipeStatus::Paused || s == RecipeStatus::Estopped;
}

struct Recipe {
  RecipeStatus status = RecipeStatus::Fresh;
  std::optional<Prompt> prompt;
  std::optional<Input> input;
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  std::optional<std::int64_t> last_ping;
  std::optional<std::uint64_t> pid;
  std::uint8_t host = 0;
  std::uint8_t process_kind = 0;
  std::optional<std::string> code;
  std::optional<std::string> name;
  RecipeFileData file_data;
};

// Status summary {"status", "active"}.
struct RecipeStatusData {
  RecipeStatus status = RecipeStatus::Fresh;
  bool active = false;

  static RecipeStatusData from(const Recipe& r) { return {r.status, is_active(r.status)}; }
  bool operator==(const RecipeStatusData&) const = default;
};

struct RecipeStatusPayloadMessage {
  std::uint8_t device_id = 0;
  std::string name;
  std::vector<std::string> messages;
  std::vector<std::uint8_t> actions;
  bool operator==(const RecipeStatusPayloadMessage&) const = default;
};

struct RecipeStatusPayload {
  std::string action;
  std::string status;
  std::optional<std::string> error;
  std::vector<RecipeStatusPayloadMessage> messages;

  // The emergency-resume question: action "confirm", no status, no error.
  static RecipeStatusPayload confirm(std::vector<RecipeStatusPayloadMessage> messages) {
    return {"confirm", "", std::nullopt, std::move(messages)};
  }
  bool operator==(const RecipeStatusPayload&) const = default;
};

// Result of a process-control call: whether the process call succeeded, and
// the recorded pid.
struct ProcessControlResult {
  bool ok = false;
  std::optional<std::uint64_t> pid;
};

// How a child of the server ended, as its waiter stored it.
struct ExitStatus {
  int code = 0;    // meaningful when signal is 0
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return code == 0 && signal == 0; }
  // "exit status 3" or "signal 9".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

// The process side of the slot's current run, copied under one lock.
struct RecipeRun {
  std::optional<std::uint64_t> pid;
  // Pid and start time; none when the pid had no process when recorded.
  std::optional<orv_util::process::ProcessRecord> process;
  // Started by the server: its end is known once `exit` is stored.
  bool child = false;
  std::optional<ExitStatus> exit;
  // The run's last own status report (update_status).
  std::optional<RecipeStatus> reported;
  // The last run the server killed.
  std::optional<orv_util::process::ProcessRecord> killed;
  RecipeStatus status = RecipeStatus::Fresh;
  // Which run of the slot this is; each new run counts one up.
  std::uint64_t id = 0;
  // The run's end is recorded (end_run).
  bool ended = false;
  // Counts every status change, so a decision taken on this copy can tell
  // whether the status moved on meanwhile.
  std::uint64_t status_changes = 0;
  // "paused" was set by the monitor, which saw the process stopped.
  bool paused_by_monitor = false;
};

// A reference-counted, lock-protected recipe slot.
class UserRecipe {
 public:
  UserRecipe();

  using ReadGuard = orv_util::Guarded<const Recipe, std::shared_lock<std::shared_mutex>>;

  ReadGuard read() const;
  // Decisions on the slot's run (queuing, activation, takeover, kill) are
  // taken one at a time: each holds the slot's turn for its whole step. The
  // data locks of the other operations are taken inside it, never around it.
  [[nodiscard]] std::unique_lock<std::mutex> take_turn() const;
  // {"status", "prompt", "input", "data"} as compact JSON text.
  std::string to_live_text() const;
  Recipe to_recipe() const;
  RecipeStatusData to_recipe_status_data() const;

  // Records a process that the server did not start. The same process as
  // the recorded one keeps its run; another starts a new run.
  void assign_pid(std::uint64_t pid);
  // A new run in one slot update: pid, process record and status. `child`
  // says the server started it and will store its exit (`set_exit`).
  void start_run(std::uint64_t pid, RecipeStatus status, bool child);
  // Stores how a child ended, when it is still the slot's run.
  void set_exit(const orv_util::process::ProcessRecord& run, ExitStatus exit);
  RecipeRun run() const;
  // The process record names a process that has not ended (a stopped one
  // included) and that the server has not killed.
  bool has_live_process() const;
  std::optional<std::uint64_t> get_pid() const;
  // The identity of the recorded process: none without a pid, or when the
  // pid was already gone when it was recorded.
  std::optional<orv_util::process::ProcessRecord> get_process() const;
  bool should_update(RecipeStatus status, const RecipeFileData& file_data) const;
  // A status report of the run's own process: sets the status and is kept
  // as the run's last report.
  void update_status(std::string_view text);
  void update_status_and_file_data(RecipeStatus status, RecipeFileData file_data);
  // The monitor's update from what it saw in `seen`: nothing once the slot
  // holds another run; the file data alone once the status changed since.
  void monitor_update(const RecipeRun& seen, RecipeStatus status, RecipeFileData file_data);
  // Records the end of the run `seen` with its final status: false, and
  // nothing changed, once its end is recorded, the slot holds another run or
  // the status changed since `seen` was taken.
  bool end_run(const RecipeRun& seen, RecipeStatus status);
  RecipeStatus get_status() const;
  bool is_active() const;
  // An active status or a live process: queuing or activating over it needs
  // "force".
  bool is_busy() const;
  void reset();

  // Each acts only while the process record names a live process: then the
  // signal is sent and the status set (kill also keeps the record as the
  // killed run). Otherwise nothing changes and `ok` is false. A run the
  // server started leads a process group of its own: the signal goes to the
  // whole group, and only while the run's exit is not stored (its leader is
  // not reaped before, so the group id is still the run's). A kill reaches
  // the group also when the leader has just ended by itself, without taking
  // its end for a kill.
  ProcessControlResult pause_recipe();
  ProcessControlResult estop_recipe();
  ProcessControlResult resume_recipe();
  ProcessControlResult kill_recipe();

  void set_code(std::string code);
  std::optional<std::string> get_code() const;
  void clear_code();
  void set_name(std::string name);
  std::optional<std::string> get_name() const;
  void clear_name();
  void set_prompt(const Prompt& p);
  std::optional<Prompt> get_prompt() const;
  void clear_prompt();
  void set_input(const Input& i);
  std::optional<Input> get_input() const;
  void set_input_value(const common::json::Json& v);
  void set_input_value(InputValue v);
  std::optional<common::json::Json> get_input_value() const;
  // The answer as compact JSON text, without building its tree.
  std::optional<std::string> get_input_value_text(bool sorted_keys = false) const;
  void clear_input();

 private:
  struct State;
  enum class Signal { Suspend, Resume, Kill };
  ProcessControlResult control(Signal sig, RecipeStatus status);
  ProcessControlResult control_group(Signal sig, RecipeStatus status, const orv_util::process::ProcessRecord& leader,
                                     bool running);
  ProcessControlResult modify_recipe(RecipeStatus status);
  std::shared_ptr<State> s_;
};

}  // namespace orv_types::recipe
