#pragma once
// A job queue whose audit backlog is full: its audit-event job fails as the
// storage does, and one such job waits against a limit of one.
//
//   auto queue = orv_test::full_audit_queue();   // admits() is false
//   ...
//   queue->stop(std::chrono::milliseconds(0));

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "orv_app_lib/jobs/queue.hpp"

namespace orv_test {

inline std::shared_ptr<orv_app_lib::jobs::Queue> full_audit_queue() {
  namespace jobs = orv_app_lib::jobs;
  auto queue = std::make_shared<jobs::Queue>();
  queue->share_backlog(std::make_shared<jobs::StorageBacklog>(1));
  jobs::WorkerConfig config;
  config.register_job(
      std::string(jobs::kLogEventJob), "default",
      [](std::string_view, const jobs::JobState&, const jobs::JobContext&) -> jobs::JobStatus {
        return orv_util::err(jobs::JobFailure("Database(Exec(\"database or disk is full\"))", true));
      },
      1);
  queue->start(std::move(config), jobs::JobState::make("JobState", std::nullopt));
  queue->push(std::string(jobs::kLogEventJob), "{}");
  for (int i = 0; i < 2000 && queue->admits(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return queue;
}

}  // namespace orv_test
