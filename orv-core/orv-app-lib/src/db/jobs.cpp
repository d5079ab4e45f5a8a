/*
 * Binds two job names to their handlers on a WorkerConfig and converts the argument of one of them
 * to and from JSON. Log events arrive in batches and go to run_log_event_jobs, which hands back
 * one status per item. The other handler takes a single argument and turns a parse error into its
 * job failure.
 */
#include "orv_app_lib/db/jobs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/json/json.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/web/response.hpp"

namespace orv_app_lib::jobs {

// Accepts two shapes: an object such as {"uid":7,"message":"x"}, or a two-element array [7,"x"] in
// field order. Conversions of a wrong type throw, and the catch below turns them into error text
// like the explicit checks.
orv_util::Result<SaveUserRecordables, std::string> SaveUserRecordables::from_json(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return orv_util::err(parsed.error().text());
  try {
    const auto& v = *parsed;
    SaveUserRecordables out;
    if (v.is_array()) {
      if (v.size() != 2)
        return orv_util::err(std::string("invalid length, expected struct SaveUserRecordables with 2 elements"));
      out.uid = v[0].get<int32_t>();
      out.message = v[1].get<std::string>();
      return out;
    }
    if (!v.is_object()) return orv_util::err(std::string("invalid type, expected struct SaveUserRecordables"));
    if (!v.contains("uid")) return orv_util::err(std::string("missing field `uid`"));
    if (!v.contains("message")) return orv_util::err(std::string("missing field `message`"));
    const auto& uid = v["uid"];
    // The range is tested in 64 bits before the narrowing cast, so 2147483648 is refused instead
    // of becoming a negative id.
    if (!uid.is_number_integer() || uid.get<int64_t>() < INT32_MIN || uid.get<int64_t>() > INT32_MAX)
      return orv_util::err(std::string("invalid value for `uid`, expected i32"));
    out.uid = static_cast<int32_t>(uid.get<int64_t>());
    out.message = v["message"].get<std::string>();
    return out;
  } catch (const std::exception& e) {
    return orv_util::err(std::string(e.what()));
  }
}

std::string SaveUserRecordables::to_json() const {
  std::string out = "{\"uid\":" + std::to_string(uid) + ",\"message\":";
  web::write_json_string(out, message);
  out += "}";
  return out;
}

WorkerConfig configure(WorkerConfig config) {
  config.register_batch_job(
      std::string(kLogEventJob), "default",
      [](const std::vector<BatchItem>& items, const JobState& st) {
        std::vector<db::log_event::QueuedLogEvent> events;
        events.reserve(items.size());
        for (const auto& i : items)
          events.push_back({i.arg, std::chrono::time_point_cast<std::chrono::nanoseconds>(i.context.queued_at)});
        // A batch without a database still owes one status per item, so each gets the same
        // failure.
        if (!st.database) return std::vector<JobStatus>(items.size(), orv_util::err(JobFailure("no database")));
        // Its statements wait no longer than the run's time budget.
        auto deadline = items.front().context.deadline;
        // The earliest deadline bounds the shared run: with items due in 7 s and 10 s, the
        // statements get 7 s.
        for (const auto& i : items) deadline = std::min(deadline, i.context.deadline);
        return db::log_event::run_log_event_jobs(events, st.database->with_deadline(deadline));
      },
      4);
  config.register_job(
      std::string(kSaveUserRecordablesJob), "default",
      [](std::string_view arg, const JobState&, const JobContext&) -> JobStatus {
        auto job = SaveUserRecordables::from_json(arg);
        if (!job) return orv_util::err(JobFailure(job.error()));
        return orv_util::Ok{};
      },
      4);
  return config;
}

}  // namespace orv_app_lib::jobs
