#pragma once
// A user's recipe slot: run record, status and process control.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.hpp"

#include "common/system/settings/recipe.hpp"
#include "orv_types/recipe/prompt.hpp"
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

// A reference-counted, lock-protected recipe slot.
class UserRecipe {
 public:
  UserRecipe();

  class ReadGuard {
   public:
    const Recipe& operator*() const { return *recipe_; }
    const Recipe* operator->() const { return recipe_; }

   private:
    friend class UserRecipe;
    ReadGuard(std::shared_lock<std::shared_mutex> l, const Recipe* r)
        : lock_(std::move(l)), recipe_(r) {}
    std::shared_lock<std::shared_mutex> lock_;
    const Recipe* recipe_;
  };

  ReadGuard read() const;
  // {"status", "prompt", "input", "data"}.
  common::json::Json to_live() const;
  Recipe to_recipe() const;
  RecipeStatusData to_recipe_status_data() const;

  void assign_pid(std::uint64_t pid);
  std::optional<std::uint64_t> get_pid() const;
  // The identity of the recorded process: none without a pid, or when the
  // pid was already gone when it was recorded.
  std::optional<orv_util::process::ProcessRecord> get_process() const;
  bool should_update(RecipeStatus status, const RecipeFileData& file_data) const;
  void update_status(std::string_view text);
  void update_status_and_file_data(RecipeStatus status, RecipeFileData file_data);
  RecipeStatus get_status() const;
  bool is_active() const;
  void reset();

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
  std::optional<common::json::Json> get_input_value() const;
  void clear_input();

 private:
  struct State;
  enum class Signal { Suspend, Resume, Kill };
  ProcessControlResult control(Signal sig, RecipeStatus status);
  ProcessControlResult modify_recipe(RecipeStatus status);
  std::shared_ptr<State> s_;
};

}  // namespace orv_types::recipe
