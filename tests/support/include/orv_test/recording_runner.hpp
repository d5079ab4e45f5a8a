#pragma once
// A command runner that starts nothing: it records what it is asked to run.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orv_util/command/runner.hpp"

namespace orv_test {

// Records every invocation and answers scripted results: the first queued
// result, else the handler, else a successful empty Output.
// Spawns are recorded too and answered from their own queue, else a Start
// error (nothing is started).
class RecordingRunner final : public orv_util::command::CommandRunner {
 public:
  using Invocation = orv_util::command::Invocation;
  using Launch = orv_util::command::Launch;
  using RunResult = orv_util::command::RunResult;
  using SpawnResult = orv_util::command::SpawnResult;

  RunResult run(const Invocation& invocation) override;
  SpawnResult spawn(const Launch& launch) override;
  void push_spawn(SpawnResult result);
  std::vector<Launch> launches() const;

  void push(RunResult result);
  void push_output(std::string out, int exit_code = 0, std::string err = {});
  void set_handler(std::function<RunResult(const Invocation&)> handler);

  std::vector<Invocation> calls() const;
  std::vector<std::vector<std::string>> argvs() const;

 private:
  mutable std::mutex m_;
  std::vector<Invocation> calls_;
  std::deque<RunResult> queued_;
  std::vector<Launch> launches_;
  std::deque<SpawnResult> queued_spawns_;
  std::function<RunResult(const Invocation&)> handler_;
};

}  // namespace orv_test
