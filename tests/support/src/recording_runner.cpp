/*
 * Stands in for a real command runner: a request is recorded first, then answered from a queue in
 * the order the answers were pushed. One mutex guards the records, both queues and the handler,
 * and readers get copies, so a test can inspect the calls while other threads still make them.
 */
#include "orv_test/recording_runner.hpp"

#include <cerrno>

namespace orv_test {

using orv_util::command::Error;
using orv_util::command::Output;

RecordingRunner::SpawnResult RecordingRunner::spawn(const Launch& launch) {
  std::lock_guard lock(m_);
  launches_.push_back(launch);
  if (queued_spawns_.empty()) return orv_util::err(Error{Error::Kind::Start, ENOSYS});
  SpawnResult r = std::move(queued_spawns_.front());
  queued_spawns_.pop_front();
  return r;
}

void RecordingRunner::push_spawn(SpawnResult result) {
  std::lock_guard lock(m_);
  queued_spawns_.push_back(std::move(result));
}

std::vector<RecordingRunner::Launch> RecordingRunner::launches() const {
  std::lock_guard lock(m_);
  return launches_;
}

RecordingRunner::RunResult RecordingRunner::run(const Invocation& invocation) {
  std::function<RunResult(const Invocation&)> handler;
  {
    std::lock_guard lock(m_);
    calls_.push_back(invocation);
    if (!queued_.empty()) {
      // One call uses up one queued result: with a single push, the first run takes it and the
      // second falls through to the handler.
      RunResult r = std::move(queued_.front());
      queued_.pop_front();
      return r;
    }
    // Copied so that it runs after the lock is released: a handler that calls back into this
    // runner, for instance calls(), would otherwise deadlock on the non-recursive mutex.
    handler = handler_;
  }
  if (handler) return handler(invocation);
  return Output{};
}

void RecordingRunner::push(RunResult result) {
  std::lock_guard lock(m_);
  queued_.push_back(std::move(result));
}

void RecordingRunner::push_output(std::string out, int exit_code, std::string err_text) {
  Output o;
  o.exit_code = exit_code;
  o.out = std::move(out);
  o.err = std::move(err_text);
  push(std::move(o));
}

void RecordingRunner::set_handler(std::function<RunResult(const Invocation&)> handler) {
  std::lock_guard lock(m_);
  handler_ = std::move(handler);
}

std::vector<RecordingRunner::Invocation> RecordingRunner::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

std::vector<std::vector<std::string>> RecordingRunner::argvs() const {
  std::lock_guard lock(m_);
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls_) out.push_back(c.argv);
  return out;
}

}  // namespace orv_test
