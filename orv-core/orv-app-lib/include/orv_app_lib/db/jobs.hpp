#pragma once
// The job kinds of the web layer: the audit event, written through the
// persistence layer, and SaveUserRecordables.

#include <cstdint>
#include <string>
#include <string_view>

#include "orv_app_lib/jobs/queue.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::jobs {

// Registers the job kinds on the queue "default".
WorkerConfig configure(WorkerConfig config);

inline constexpr std::string_view kSaveUserRecordablesJob = "SaveUserRecordablesJob";

struct SaveUserRecordables {
  int32_t uid = 0;
  std::string message;
  static orv_util::Result<SaveUserRecordables, std::string> from_json(std::string_view text);
  std::string to_json() const;
};

}  // namespace orv_app_lib::jobs
